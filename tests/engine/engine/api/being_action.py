"""The engine's being-action mode: one backup, verify or restore run, then the process ends.

The command line is `--being-backup-action ACTION --backup-file FILE --app-version V --db URL`.
The answer is the last line on standard output, one JSON value; a failure carries "error" (and
"restart_allowed") and a code other than 0. `being_actions` in the scenario scripts each action.
"""

from __future__ import annotations

import base64
import json
import os
import random
import select
import shutil
import sys
import time
from typing import Any

from engine.api import output
from engine.api.cli import EngineArgs
from engine.api.process import crash, exit_now
from engine.api.record import Recorder

BACKUP_FORMAT = "mirval-stand-in-being-backup"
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


def _db_file(args: EngineArgs) -> str | None:
    url = args.db or ""
    return url[len("sqlite://") :] if url.startswith("sqlite://") else None


def _read_backup(path: str) -> dict[str, Any] | None:
    try:
        with open(path, encoding="utf-8") as f:
            data = json.loads(f.readline())
    except (OSError, ValueError):
        return None
    return data if isinstance(data, dict) and data.get("format") == BACKUP_FORMAT else None


def _perform(action: str, args: EngineArgs) -> tuple[dict[str, Any], int]:
    path = args.backup_file or ""
    db = _db_file(args)
    if action == "backup":
        being = None
        if db and os.path.isfile(db):
            with open(db, "rb") as f:
                being = base64.b64encode(f.read()).decode("ascii")
        record = {"format": BACKUP_FORMAT, "app_version": args.app_version, "being": being}
        try:
            with open(path, "w", encoding="utf-8") as f:
                f.write(json.dumps(record) + "\n")
        except OSError:
            return {"error": "The backup file could not be written.", "restart_allowed": True}, 1
        return {"ok": True, "path": path}, 0
    if action in ("verify", "restore"):
        backup = _read_backup(path)
        if backup is None:
            return {"error": NOT_A_BACKUP, "restart_allowed": True}, 1
        if action == "verify":
            return {"ok": True}, 0
        return _restore(backup, db)
    return {"error": f"unknown being action {action!r}"}, 2


def _restore(backup: dict[str, Any], db: str | None) -> tuple[dict[str, Any], int]:
    if not db:
        return {"error": "The being's database is unknown.", "restart_allowed": True}, 1
    being_dir = os.path.dirname(db)
    safety = os.path.join(os.path.dirname(being_dir), "being-before-restore")
    os.makedirs(safety, exist_ok=True)
    if os.path.isfile(db):
        shutil.copy2(db, os.path.join(safety, os.path.basename(db)))
    os.makedirs(being_dir, exist_ok=True)
    with open(db, "wb") as f:
        f.write(base64.b64decode(backup["being"]) if backup.get("being") else b"")
    return {"ok": True, "safety_copy": safety}, 0
