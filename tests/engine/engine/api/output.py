"""The engine's standard output and error: the handshake and whatever a scenario scripts."""

from __future__ import annotations

import json
import sys
from typing import BinaryIO, Iterable


def handshake_line(port: int, token: str) -> str:
    return json.dumps({"port": port, "token": token}, separators=(",", ":"))


def write_items(stream: BinaryIO, items: Iterable[str | bytes]) -> None:
    """A text is one line (a line feed is added); bytes are written exactly as they are."""
    data = b"".join(i.encode("utf-8") + b"\n" if isinstance(i, str) else i for i in items)
    if not data:
        return
    try:
        stream.write(data)
        stream.flush()
    except (OSError, ValueError):
        # The reader went away; an engine keeps serving without its console.
        pass


def stdout() -> BinaryIO:
    return sys.stdout.buffer


def stderr() -> BinaryIO:
    return sys.stderr.buffer


def say_error(text: str) -> None:
    """A plain diagnostic on standard error, which the shell drops."""
    write_items(stderr(), [f"mirval stand-in engine: {text}"])
