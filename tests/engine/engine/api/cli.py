"""The engine's command line, as the shell builds it."""

from __future__ import annotations

import re
from dataclasses import dataclass, field


class UsageError(Exception):
    """A known option is malformed; the engine cannot start."""


@dataclass
class EngineArgs:
    db: str | None = None
    manifest: str | None = None
    port: int = 0
    dev_manifest: bool = False
    model_dir: str | None = None
    profile: str | None = None
    runtime: str | None = None
    # Set when the program is started for a being action (backup, verify, restore) instead of serving.
    being_action: str | None = None
    backup_file: str | None = None
    app_version: str | None = None
    # Anything else is kept, never refused: the shell may grow options before the engine knows them.
    unknown: list[str] = field(default_factory=list)


_VALUED = {
    "--db": "db",
    "--manifest": "manifest",
    "--port": "port",
    "--model-dir": "model_dir",
    "--profile": "profile",
    "--runtime": "runtime",
    "--being-backup-action": "being_action",
    "--backup-file": "backup_file",
    "--app-version": "app_version",
}
_FLAGS = {"--dev-manifest": "dev_manifest"}


def parse_args(argv: list[str]) -> EngineArgs:
    """Options and values are separate items; a value is taken verbatim, even when empty or dash-led."""
    args = EngineArgs()
    i = 0
    while i < len(argv):
        item = argv[i]
        if item in _FLAGS:
            setattr(args, _FLAGS[item], True)
            i += 1
        elif item in _VALUED:
            if i + 1 >= len(argv):
                raise UsageError(f"{item} needs a value")
            value = argv[i + 1]
            setattr(args, _VALUED[item], parse_port(value) if item == "--port" else value)
            i += 2
        else:
            args.unknown.append(item)
            i += 1
    return args


def parse_port(text: str) -> int:
    if not re.fullmatch(r"[0-9]{1,5}", text) or int(text) > 65535:
        raise UsageError(f"--port wants a number from 0 to 65535, not {text!r}")
    return int(text)
