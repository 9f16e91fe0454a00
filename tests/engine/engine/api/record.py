"""The record file that tests read: one JSON object per line, written whole and at once."""

from __future__ import annotations

import json
import os
import threading
from typing import Any


class RecordError(Exception):
    """The record file named by the test cannot be opened."""


class Recorder:
    """Appends records to the file, or does nothing when no file is named.

    Each record is one write(2) on an O_APPEND descriptor under a lock, so lines from concurrent
    requests (and from a later process sharing the file) never interleave, and nothing waits in a
    buffer if the process is killed.
    """

    def __init__(self, path: str | None) -> None:
        self._lock = threading.Lock()
        self._fd: int | None = None
        if path:
            try:
                self._fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o600)
            except OSError as e:
                raise RecordError(f"cannot open the record file {path}: {e.strerror}") from e

    @property
    def keeps(self) -> bool:
        """Whether records are written at all; without a file, one need not be built."""
        return self._fd is not None

    def write(self, record: dict[str, Any]) -> None:
        if self._fd is None:
            return
        line = (json.dumps(record, ensure_ascii=False, separators=(",", ":")) + "\n").encode("utf-8")
        with self._lock:
            view = memoryview(line)
            while view:
                view = view[os.write(self._fd, view) :]


def as_text(value: str | bytes) -> str:
    """Text fit for JSON: undecodable bytes (also those of command-line arguments) become U+FFFD."""
    raw = os.fsencode(value) if isinstance(value, str) else value
    return raw.decode("utf-8", "replace")
