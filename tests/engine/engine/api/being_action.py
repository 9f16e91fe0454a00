"""The engine's being-action mode: one backup, verify or restore run, then the process ends.

The command line is `--being-backup-action ACTION --backup-file FILE --app-version V --db URL`.
The answer is the last line on standard output, one JSON value; a failure carries "error" (and
"restart_allowed") and a code other than 0. `being_actions` in the scenario scripts each action.

A backup and a restore hold the being as a serving engine does (hold.py), so neither runs on a
being that an engine serves; a verify reads only the file it checks, and runs while one does.
SIGTERM and SIGINT end an action once its work files are removed (work_files.py).
"""

from __future__ import annotations

import json
import os
import random
import select
import signal
import sqlite3
import sys
from typing import Any, Callable

from engine.api import output
from engine.api.backup import Pause, clear_stale_work, is_backup, restore_backup, safety_folder, write_backup
from engine.api.cli import EngineArgs
from engine.api.hold import HeldElsewhere, HoldError, hold_alone
from engine.api.process import crash, exit_now, wait_for_file
from engine.api.record import Recorder
from engine.api.store import Store, StoreError, db_path
from engine.api.work_files import end_on

NOT_A_BACKUP = "This file is not a MIRVAL being backup."
IN_USE = "The being is in use by a running engine. Nothing was changed."
NOT_HELD = "The being's database could not be locked. Nothing was changed."
# As a serving engine that finds its being held ends: the being is another engine's.
HELD_ELSEWHERE = 3

Answer = tuple[dict[str, Any], int]


def run(args: EngineArgs, scenario: dict[str, Any], recorder: Recorder) -> int:
    end_on((signal.SIGTERM, signal.SIGINT))
    action = args.being_action or ""
    script = scenario.get("being_actions", {}).get(action, {})
    recorder.write({"kind": "being_action", "action": action, "stdin_eof": _stdin_at_end()})
    if "hold_until" in script:
        wait_for_file(script["hold_until"])

    pause = (lambda: wait_for_file(script["hold_in_copy"])) if "hold_in_copy" in script else None
    answer, code = _perform(action, args, pause) if script.get("effects", True) else ({"ok": True}, 0)
    out = sys.stdout.buffer
    if "noise_bytes" in script:
        # Whatever an engine may print on its way: any bytes, in lines of any length.
        noise = random.Random(7).randbytes(script["noise_bytes"])
        out.write(noise + b"\n")
    items = script["stdout"] if "stdout" in script else [json.dumps({"progress": action}), json.dumps(answer)]
    output.write_items(out, items)
    output.write_items(output.stderr(), script.get("stderr", [f"stand-in being action {action} done"]))
    if "signal" in script:
        crash(script["signal"])
    exit_now(script.get("exit_code", code))


def _stdin_at_end() -> bool:
    """Whether standard input is closed: the shell never writes to an action."""
    try:
        readable, _, _ = select.select([sys.stdin.buffer], [], [], 5)
        return bool(readable) and os.read(sys.stdin.fileno(), 1) == b""
    except (OSError, ValueError):
        return True


def _hold(db: str | None) -> Answer | None:
    """Holds the being for the rest of the action and clears what a killed action left; the
    refusal when that cannot be."""
    try:
        if hold_alone(db) is None:
            return None
    except HeldElsewhere:
        return {"error": IN_USE, "restart_allowed": True}, HELD_ELSEWHERE
    except HoldError:
        return {"error": NOT_HELD, "restart_allowed": True}, 1
    assert db is not None
    clear_stale_work(db)
    return None


def _backup(args: EngineArgs, pause: Pause) -> Answer:
    path, db = args.backup_file or "", db_path(args.db)
    if refused := _hold(db):
        return refused
    try:
        store = Store(db)
    except StoreError:
        return {"error": "The being's database could not be read.", "restart_allowed": True}, 1
    try:
        write_backup(store, path, pause)
    except (OSError, sqlite3.Error):
        return {"error": "The backup file could not be written.", "restart_allowed": True}, 1
    finally:
        store.close()
    return {"ok": True, "path": path}, 0


def _verify(args: EngineArgs, pause: Pause) -> Answer:
    if not is_backup(args.backup_file or ""):
        return {"error": NOT_A_BACKUP, "restart_allowed": True}, 1
    return {"ok": True}, 0


def _restore(args: EngineArgs, pause: Pause) -> Answer:
    """Checks the file as verify does, keeps the being as it is now beside the being folder, then
    puts the backup's being in its place."""
    path, db = args.backup_file or "", db_path(args.db)
    if not is_backup(path):
        return {"error": NOT_A_BACKUP, "restart_allowed": True}, 1
    if not db:
        return {"error": "The being's database is unknown.", "restart_allowed": True}, 1
    if refused := _hold(db):
        return refused
    try:
        restore_backup(db, path, pause)
    except (OSError, sqlite3.Error):
        return {"error": "The backup could not be put in the being's place.", "restart_allowed": True}, 1
    return {"ok": True, "safety_copy": safety_folder(db)}, 0


ACTIONS: dict[str, Callable[[EngineArgs, Pause], Answer]] = {
    "backup": _backup,
    "verify": _verify,
    "restore": _restore,
}


def _perform(action: str, args: EngineArgs, pause: Pause) -> Answer:
    if action not in ACTIONS:
        return {"error": f"unknown being action {action!r}"}, 2
    return ACTIONS[action](args, pause)
