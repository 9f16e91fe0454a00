"""The being as the stand-in keeps it: one in-memory object behind one lock."""

from __future__ import annotations

import copy
import os
import threading
from typing import Any

VERSION = "0.0.0-stand-in"
LOCAL_BRAIN = "local"
LOCAL_MODEL = "stand-in-1b"
# The engine writes a summary of the conversation after this many turns.
SUMMARY_EVERY = 3


class Refusal(Exception):
    """What the being will not do; the route answers it with an "error" member."""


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
        "local_brain": {"state": "ready", "answering": "model", "model": LOCAL_MODEL},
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
        self._memories = 0
        self._body: dict[str, Any] | None = None

    def status(self) -> dict[str, Any]:
        with self._lock:
            return copy.deepcopy(self._status)

    def born(self) -> bool:
        with self._lock:
            return self._status.get("born") is True

    def take_turn(self, brain: str) -> int:
        """Stores the person's message (its id is returned), marks who answers, and now and then
        writes a summary of the conversation, as the engine does between turns."""
        with self._lock:
            self._said += 1
            brains = self._status.get("brains")
            if isinstance(brains, dict):
                brains["active"] = brain
            if self._said % SUMMARY_EVERY == 0:
                revision = self._status["summary"]["revision"] + 1
                event = {"t": "event", "type": "memory.summary", "ok": True}
                self._status["summary"] = {"revision": revision, "last_event": event}
            self._remember()
            return self._said

    def give_birth(self, name: Any, nature: Any) -> dict[str, Any]:
        if not isinstance(name, str) or not name.strip():
            raise Refusal("the being needs a name")
        with self._lock:
            if self._status.get("born") is True:
                raise Refusal("a being already lives on this computer")
            if nature not in self._status.get("natures", []):
                raise Refusal(f"unknown nature: {nature}")
            self._come_alive(name.strip(), nature, "D0")
            return copy.deepcopy(self._status)

    def bring_in(self, path: Any, password: Any) -> dict[str, Any]:
        """An import: the package must exist; its private key never travels, so the being arrives at D1."""
        if not isinstance(path, str) or not isinstance(password, str):
            raise Refusal('"path" and "password" must be texts')
        if not os.path.isfile(path):
            raise Refusal(f"no export package at {path}")
        name = os.path.basename(path).split(".")[0] or "Guest"
        with self._lock:
            if self._status.get("born") is True:
                raise Refusal("a being already lives on this computer")
            self._come_alive(name, self._status.get("natures", ["curious"])[0], "D1")
            return copy.deepcopy(self._status)

    def _come_alive(self, name: str, nature: Any, degradation: str) -> None:
        self._status.update(
            born=True,
            name=name,
            nature=nature,
            degradation=degradation,
            memory_status={"state": "on", "reason": None},
            memory_brief={"episodes": self._memories},
        )

    def set_body(self, body: Any) -> None:
        if not isinstance(body, dict) or not isinstance(body.get("type"), str):
            raise Refusal('"type" must be a text')
        with self._lock:
            self._body = copy.deepcopy(body)

    def perceive(self, body: Any) -> None:
        if not isinstance(body, dict) or body.get("kind") not in ("text", "file"):
            raise Refusal('"kind" must be "text" or "file"')
        if not isinstance(body.get("text"), str) or not body["text"].strip():
            raise Refusal("there is nothing to remember")
        with self._lock:
            if self._status.get("born") is not True:
                raise Refusal("there is no being here yet")
            self._remember()

    def _remember(self) -> None:
        self._memories += 1
        if self._status.get("born") is True:
            self._status["memory_brief"] = {"episodes": self._memories}

    def brains(self) -> dict[str, Any]:
        """The reply of the route "brains": the one brain of this stand-in, the model on this computer."""
        with self._lock:
            brains = self._status.get("brains") if isinstance(self._status.get("brains"), dict) else {}
            local = self._status.get("local_brain") if isinstance(self._status.get("local_brain"), dict) else {}
            entry = {
                "id": LOCAL_BRAIN,
                "local": True,
                "model": local.get("model", LOCAL_MODEL),
                "has_key": False,
                "egress": False,
                "available": local.get("state") == "ready",
                "host": "127.0.0.1",
                "secret": "",
            }
            return {
                "brains": [entry],
                "active": brains.get("active"),
                "order": list(brains.get("order", [LOCAL_BRAIN])),
                "local_converses": True,
            }

    def new_conversation(self) -> dict[str, Any]:
        with self._lock:
            brains = self._status.get("brains")
            if isinstance(brains, dict):
                brains["active"] = None
                return {"order": list(brains.get("order", [])), "active": None}
            return {"order": [], "active": None}

    def retry_model(self) -> dict[str, Any]:
        """The stand-in's model is always on disk: a retry simply starts it again."""
        with self._lock:
            local = self._status.get("local_brain")
            if isinstance(local, dict):
                local.update(state="ready", answering="model")
                local.pop("phase", None)
                local.pop("download", None)
            return {"local_brain": copy.deepcopy(local)}


def answer_words(text: str) -> list[str]:
    """The stand-in's answer, word by word, each word with the blank that follows it."""
    answer = f"You said: {text.strip()}" if text.strip() else "I am listening."
    words = answer.split(" ")
    return [w + " " for w in words[:-1]] + [words[-1]]
