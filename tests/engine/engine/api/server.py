"""The stand-in engine's entry point: `python -m engine.api.server --db ... --manifest ... --port 0`.

Start-up, in order: record the arguments; scripted lines before the handshake; listen on 127.0.0.1;
the handshake on standard output; scripted lines after it; grandchildren; scripted exits and crashes;
then serve until shut down or signalled.
"""

from __future__ import annotations

import os
import secrets
import signal
import sys
import threading
import time
from typing import Any

from engine.api import being_action, flood, output
from engine.api.backup import clear_stale_work
from engine.api.being import Being
from engine.api.panels import seed_samples
from engine.api.cli import EngineArgs, UsageError, parse_args
from engine.api.escapes import spawn_escapes
from engine.api.hold import HeldElsewhere, HoldError, hold_alone
from engine.api.http import EngineServer
from engine.api.process import crash, exit_now, spawn_grandchildren, wait_for_file
from engine.api.record import Recorder, RecordError, as_text
from engine.api.routes import Context, dispatch
from engine.api.scenario import ScenarioError, load_scenario
from engine.api.store import Store, StoreError, db_path

# Exit code for a stand-in that cannot run at all (bad scenario, record file or command line); the
# shell reads it, like any code but 1 and 3, as an unexpected stop.
UNUSABLE = 2
# Exit code for an engine whose being another engine serves: the shell reads it as another copy of
# the program already running.
ANOTHER_COPY = 3


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    # The being is the person's alone: every file the engine makes (the database, its journal, the
    # safety copy) is 0600 and every folder 0700.
    os.umask(0o077)
    try:
        recorder = Recorder(os.environ.get("MIRVAL_STANDIN_RECORD"))
        recorder.write({"kind": "argv", "argv": [as_text(a) for a in argv], "pid": os.getpid()})
        scenario = load_scenario(os.environ.get("MIRVAL_STANDIN_SCENARIO"))
        args = parse_args(argv)
    except (RecordError, ScenarioError, UsageError) as e:
        output.say_error(str(e))
        return UNUSABLE
    if args.being_action is not None:
        return being_action.run(args, scenario, recorder)
    return serve(args, scenario, recorder)


def serve(args: EngineArgs, scenario: dict[str, Any], recorder: Recorder) -> int:
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: exit_now(0))

    output.write_items(output.stdout(), scenario.get("stdout_before", []))
    output.write_items(output.stderr(), scenario.get("stderr_before", []))
    delay = scenario.get("handshake_delay_ms", 0) / 1000
    if "hold_before_handshake" in scenario:
        wait_for_file(scenario["hold_before_handshake"])
    if "exit_before_handshake" in scenario:
        time.sleep(delay)
        exit_now(scenario["exit_before_handshake"])

    try:
        # Taken before the database is touched, and kept until the process ends.
        if hold_alone(db_path(args.db)) is not None:
            clear_stale_work(db_path(args.db))
        store = Store(db_path(args.db))
        store.check_writable()
    except HeldElsewhere as e:
        output.say_error(str(e))
        return ANOTHER_COPY
    except (HoldError, StoreError) as e:
        output.say_error(str(e))
        return UNUSABLE
    if store.created and scenario.get("sample_memories"):
        seed_samples(store)
    token = secrets.token_urlsafe(32)
    # So that a test can tell every request's token from the one this run handed out.
    recorder.write({"kind": "token", "token": token})
    context = Context(args, scenario, recorder, Being(store, scenario.get("being", {})), token)
    try:
        server = EngineServer(args.port, context, dispatch)
    except OSError as e:
        output.say_error(f"cannot listen on 127.0.0.1:{args.port}: {e.strerror}")
        return UNUSABLE
    threading.Thread(target=server.serve_forever, daemon=True).start()

    time.sleep(delay)
    output.write_items(output.stdout(), handshake_items(scenario, server.server_port, token))
    output.write_items(output.stderr(), scenario.get("stderr_after", []))
    flood.start(scenario)
    spawn_grandchildren(
        scenario.get("grandchildren", 0),
        scenario.get("grandchild_new_session", False),
        scenario.get("grandchild_lifetime_s", 300),
        scenario.get("grandchild_stdio", "null") == "inherit",
        recorder,
    )
    spawn_escapes(scenario.get("grandchild_escapes", []), scenario.get("grandchild_lifetime_s", 300), recorder)
    run_scripted_end(scenario)
    while True:
        signal.pause()


def handshake_items(scenario: dict[str, Any], port: int, token: str) -> list[str | bytes]:
    if "handshake_lines" in scenario:
        return [
            i.replace("{port}", str(port)).replace("{token}", token) if isinstance(i, str) else i
            for i in scenario["handshake_lines"]
        ]
    mode = scenario.get("handshake", "normal")
    if mode == "never":
        return []
    if mode == "twice":
        # A stale handshake, then the one that counts: only the second token is accepted.
        return [output.handshake_line(port, secrets.token_urlsafe(32)), output.handshake_line(port, token)]
    return [output.handshake_line(port, token)]


def run_scripted_end(scenario: dict[str, Any]) -> None:
    """A scripted exit or crash, whichever is due first; the main thread waits for it."""
    ends = []
    if "exit_after_handshake" in scenario:
        end = scenario["exit_after_handshake"]
        ends.append((end["delay_ms"], lambda: exit_now(end["code"])))
    if "crash_after_handshake_ms" in scenario:
        sig = scenario.get("crash_signal", signal.SIGKILL)
        ends.append((scenario["crash_after_handshake_ms"], lambda: crash(sig)))
    if not ends:
        return
    delay_ms, end_now = min(ends, key=lambda e: e[0])
    time.sleep(delay_ms / 1000)
    end_now()


if __name__ == "__main__":
    sys.exit(main())
