"""The flood: standard output and standard error written as fast as the pipes take them.

From the handshake on, one thread for each stream writes lines until the process ends or the
reader goes away. Each conversation turn also writes a megabyte to both streams itself before it
answers, so a shell that stops draining either pipe never gets its answer.
"""

from __future__ import annotations

import os
import threading

# Lines of every kind the shell must let pass: plain text, JSON that means nothing to it, a line
# that is not UTF-8, and a long one.
_BLOCK = (
    b"flood: the engine talks to itself\n"
    + b'{"info":"flood","bytes":"not a number"}\n'
    + b"\xff\xfe not text\n"
    + b"x" * 8000
    + b"\n"
) * 8


def start(scenario: dict) -> None:
    if not scenario.get("flood", False):
        return
    for fd in (1, 2):
        threading.Thread(target=_pour, args=(fd,), daemon=True).start()


TURN_BYTES = 1 << 20


def before_request(scenario: dict, path: str) -> None:
    if scenario.get("flood", False) and path == "/converse":
        for fd in (1, 2):
            _pour_once(fd, TURN_BYTES)


def _pour_once(fd: int, size: int) -> None:
    data = (_BLOCK * (size // len(_BLOCK) + 1))[:size]
    view = memoryview(data)
    try:
        while view:
            view = view[os.write(fd, view) :]
    except OSError:
        pass


def _pour(fd: int) -> None:
    try:
        while True:
            os.write(fd, _BLOCK)
    except OSError:
        pass  # the reader went away
