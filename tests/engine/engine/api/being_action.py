"""The engine's being-action mode: one backup, verify or restore run, then the process ends.

The command line is `--being-backup-action ACTION --backup-file FILE --app-version V --db URL`.
The answer is the last line on standard output, one JSON value; a failure carries "error" (and
"restart_allowed") and a code other than 0. `being_actions` in the scenario scripts each action.
"""

from __future__ import annotations

import json
import os
import random
import select
import sqlite3
import sys
import time
from typing import Any, Callable

from engine.api import output
from engine.api.backup import is_backup, restore_backup, write_backup
from engine.api.cli import EngineArgs
from engine.api.process import crash, exit_now
from engine.api.record import Recorder
from engine.api.store import Store, StoreError, db_path

NOT_A_BACKUP = "This file is not a MIRVAL being backup."


def run(args: EngineArgs, scenario: dict[str, Any], recorder: Recorder) -> int:
    action = args.being_action or ""
    script = scenario.get("being_actions", {}).get(action, {})
    recorder.write({"kind": "being_action", "action": action, "stdin_eof": _stdin_at_end()})
    if "hold_until" in script:
        while not os.path.exists(script["hold_until"]):
            time.sleep(0.05)

    answer, code = _perform(action, args) if script.get("effects", True) else ({"ok": True}, 0)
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


def _backup(args: EngineArgs) -> tuple[dict[str, Any], int]:
    path = args.backup_file or ""
    try:
        store = Store(db_path(args.db))
    except StoreError:
        return {"error": "The being's database could not be read.", "restart_allowed": True}, 1
    try:
        write_backup(store, path)
    except (OSError, sqlite3.Error):
        return {"error": "The backup file could not be written.", "restart_allowed": True}, 1
    finally:
        store.close()
    return {"ok": True, "path": path}, 0


def _verify(args: EngineArgs) -> tuple[dict[str, Any], int]:
    if not is_backup(args.backup_file or ""):
        return {"error": NOT_A_BACKUP, "restart_allowed": True}, 1
    return {"ok": True}, 0


def _restore(args: EngineArgs) -> tuple[dict[str, Any], int]:
    """Checks the file as verify does, keeps the being as it is now beside the being folder, then
    puts the backup's being in its place."""
    path, db = args.backup_file or "", db_path(args.db)
    if not is_backup(path):
        return {"error": NOT_A_BACKUP, "restart_allowed": True}, 1
    if not db:
        return {"error": "The being's database is unknown.", "restart_allowed": True}, 1
    safety = os.path.join(os.path.dirname(os.path.dirname(db)), "being-before-restore")
    try:
        restore_backup(db, path, safety)
    except (OSError, sqlite3.Error):
        return {"error": "The backup could not be put in the being's place.", "restart_allowed": True}, 1
    return {"ok": True, "safety_copy": safety}, 0


ACTIONS: dict[str, Callable[[EngineArgs], tuple[dict[str, Any], int]]] = {
    "backup": _backup,
    "verify": _verify,
    "restore": _restore,
}


def _perform(action: str, args: EngineArgs) -> tuple[dict[str, Any], int]:
    if action not in ACTIONS:
        return {"error": f"unknown being action {action!r}"}, 2
    return ACTIONS[action](args)
