"""The being as the stand-in keeps it: one in-memory object behind one lock."""

from __future__ import annotations

import copy
import threading
from typing import Any

VERSION = "0.0.0-stand-in"
LOCAL_BRAIN = "local"


def unborn_status() -> dict[str, Any]:
    """The status reply of a fresh installation: no being yet, memory paused until one is born."""
    return {
        "born": False,
        "name": None,
        "nature": None,
        "edition": "vesk",
        "natures": ["curious", "calm", "playful"],
        "brains": {"order": [LOCAL_BRAIN], "active": None},
        "machine": {"runs_on": "processor"},
        "summary": {"revision": 0, "last_event": None},
        "memory_brief": None,
        "memory_status": {"state": "paused", "reason": "no_being"},
        "degradation": "D0",
        "reason": None,
        "closed": False,
        "version": VERSION,
        "engine_version": VERSION,
    }


class Being:
    def __init__(self, overrides: dict[str, Any]) -> None:
        self._lock = threading.Lock()
        self._status = unborn_status()
        self._status.update(copy.deepcopy(overrides))
        self._said = 0

    def status(self) -> dict[str, Any]:
        with self._lock:
            return copy.deepcopy(self._status)

    def take_turn(self, brain: str) -> int:
        """Stores the person's message (its id is returned) and marks who answers."""
        with self._lock:
            self._said += 1
            brains = self._status.get("brains")
            if isinstance(brains, dict):
                brains["active"] = brain
            return self._said


def answer_words(text: str) -> list[str]:
    """The stand-in's answer, word by word, each word with the blank that follows it."""
    answer = f"You said: {text.strip()}" if text.strip() else "I am listening."
    words = answer.split(" ")
    return [w + " " for w in words[:-1]] + [words[-1]]
