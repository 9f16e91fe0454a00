"""The being as the stand-in keeps it: born, talked with and remembering, in its database, with
what only lasts for one run (who answers now, the model's state) in memory."""

from __future__ import annotations

import copy
import datetime
import os
import threading
from contextlib import contextmanager
from typing import Any, Iterator

from engine.api.store import Store

VERSION = "0.0.0-stand-in"
LOCAL_BRAIN = "local"
LOCAL_MODEL = "stand-in-1b"
# The engine writes a summary of the conversation after this many turns.
SUMMARY_EVERY = 3
# Where the being went, once packed: this copy stays closed, also after the next start.
MOVED_TO = "moved_to"
MOVED = "This being has moved away: this copy is closed."
ALREADY_BORN = "a being already lives on this computer"
ALREADY_MOVED = "this being has already moved"
PACKING = "the being is being packed already"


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


def json_copy(value: Any) -> Any:
    """A copy of a JSON value (objects, arrays and scalars), several times quicker than copy.deepcopy,
    which the status poll would otherwise pay every second."""
    if isinstance(value, dict):
        return {key: json_copy(item) for key, item in value.items()}
    if isinstance(value, list):
        return [json_copy(item) for item in value]
    return value


def today() -> str:
    return datetime.date.today().isoformat()


class Being:
    def __init__(self, store: Store, overrides: dict[str, Any]) -> None:
        self._lock = threading.Lock()
        # Held by every change to the being from its check to its write, and by a pack while it
        # marks the being as moving: a change is written before the pack takes the being, or
        # refused.
        self._changes = threading.Lock()
        self._moving = False
        self.store = store
        # What the scenario sets stays as given, over what the database holds.
        self._given = set(overrides)
        self._status = unborn_status()
        self._status.update(copy.deepcopy(overrides))
        self._body: dict[str, Any] | None = None

    def status(self) -> dict[str, Any]:
        with self._lock:
            return self._status_now()

    def _status_now(self) -> dict[str, Any]:
        status = json_copy(self._status)
        for key, value in self._stored().items():
            if key not in self._given:
                status[key] = value
        return status

    def _stored(self) -> dict[str, Any]:
        """The members of the status that the database answers for."""
        turns = self.store.one("SELECT count(*) FROM turns")[0]
        revision = turns // SUMMARY_EVERY
        event = {"t": "event", "type": "memory.summary", "ok": True} if revision else None
        stored: dict[str, Any] = {"summary": {"revision": revision, "last_event": event}}
        row = self.store.one("SELECT name, nature, degradation FROM being")
        if row is not None:
            episodes = self.store.one("SELECT count(*) FROM episodes")[0]
            stored.update(
                born=True,
                name=row["name"],
                nature=row["nature"],
                degradation=row["degradation"],
                memory_status={"state": "on", "reason": None},
                memory_brief={"episodes": episodes},
            )
        return stored

    def born(self) -> bool:
        return self.status().get("born") is True

    def moved(self) -> bool:
        """Packed and moved away: this copy reads as it was and changes no more."""
        return self.store.setting(MOVED_TO) is not None

    @contextmanager
    def changing(self) -> Iterator[None]:
        """A change to the being, refused once it has moved away or while it is being packed."""
        with self._changes:
            if self._moving or self.moved():
                raise Refusal(MOVED)
            yield

    @contextmanager
    def packing(self) -> Iterator[None]:
        """A pack: from its start every change is refused, and the changes under way are written
        before it goes on. The pack marks the being as moved once the package is written; until
        then, and when it fails, the being stays here as it was."""
        with self._changes:
            if self.moved():
                raise Refusal(ALREADY_MOVED)
            if self._moving:
                raise Refusal(PACKING)
            self._moving = True
        try:
            yield
        finally:
            with self._changes:
                self._moving = False

    def take_turn(self, brain: str, said: str, answer: str) -> int:
        """Stores the person's message and the answer (the message's id is returned), keeps the
        message as a memory, and marks who answers; every few turns the status shows a new summary
        of the conversation, as the engine writes one between turns."""
        with self.changing(), self._lock:
            brains = self._status.get("brains")
            if isinstance(brains, dict):
                brains["active"] = brain
            with self.store.transaction() as db:
                turn = db.execute(
                    "INSERT INTO turns (said, answer, brain, on_date) VALUES (?, ?, ?, ?)", (said, answer, brain, today())
                ).lastrowid
                if said.strip():
                    _remember(db, said.strip())
            return turn

    def give_birth(self, name: Any, nature: Any) -> dict[str, Any]:
        if not isinstance(name, str) or not name.strip():
            raise Refusal("the being needs a name")
        with self._lock:
            status = self._status_now()
            if status.get("born") is True:
                raise Refusal(ALREADY_BORN)
            if nature not in status.get("natures", []):
                raise Refusal(f"unknown nature: {nature}")
            self._come_alive(name.strip(), nature, "D0")
            return self._status_now()

    def bring_in(self, path: Any, password: Any) -> dict[str, Any]:
        """An import: the package must exist; its private key never travels, so the being arrives at D1.
        A package this engine packed brings the whole being; of any other file only the name comes.
        Where the being has moved away, the closed copy gives way to a package (the being coming
        back), and to nothing else."""
        if not isinstance(path, str) or not isinstance(password, str):
            raise Refusal('"path" and "password" must be texts')
        if not os.path.isfile(path):
            raise Refusal(f"no export package at {path}")
        from engine.api.package import open_package, unpack  # packing builds on the being

        self._may_come_in(self.status())  # refused at once, before the package is opened
        # Opened before the lock is taken: its key takes scrypt a third of a second for a package of
        # this engine and up to a few seconds for what one from elsewhere may ask, and the
        # status keeps answering meanwhile. Only the swap of the being holds the lock.
        image = open_package(path, password)
        with self._lock:
            status = self._status_now()
            self._may_come_in(status)  # a birth or another import came first
            if image is not None:
                unpack(self.store, image)
            elif self.moved():
                raise Refusal(MOVED)
            else:
                name = os.path.basename(path).split(".")[0] or "Guest"
                self._come_alive(name, status.get("natures", ["curious"])[0], "D1")
            return self._status_now()

    def _may_come_in(self, status: dict[str, Any]) -> None:
        """An import needs a place without a being, or with one that has moved away."""
        if status.get("born") is True and not self.moved():
            raise Refusal(ALREADY_BORN)

    def _come_alive(self, name: str, nature: Any, degradation: str) -> None:
        self.store.run(
            "INSERT INTO being (id, name, nature, degradation, born_on) VALUES (1, ?, ?, ?, ?)",
            (name, nature, degradation, today()),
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
            if self._status_now().get("born") is not True:
                raise Refusal("there is no being here yet")
            with self.store.transaction() as db:
                _remember(db, body["text"].strip())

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


def _remember(db: Any, text: str) -> None:
    """A new memory: what the person said or gave, not yet strong nor mature."""
    db.execute("INSERT INTO episodes (text, role, strong, mature) VALUES (?, 'you', 0, 0)", (text,))


def answer_words(text: str) -> list[str]:
    """The stand-in's answer, word by word, each word with the blank that follows it."""
    answer = f"You said: {text.strip()}" if text.strip() else "I am listening."
    words = answer.split(" ")
    return [w + " " for w in words[:-1]] + [words[-1]]
