"""What the page's Vault, Memory and Settings panels read and change: brains and their keys, what
may leave the computer, memories, facts about the person, the kept message and the being's
choices. All of it is kept in the being's database, so a change shows in the next read and after
the next start."""

from __future__ import annotations

import copy
import json
import re
import threading
from typing import Any, Callable
from urllib.parse import unquote

from engine.api.being import Being
from engine.api.http import HttpError, Request
from engine.api.store import Store

# Cloud brains of the stand-in. Their hosts are names only: the stand-in never sends anything.
CLOUD_BRAINS = (
    {"id": "claude", "model": "stand-in-large", "host": "claude.stand-in.invalid", "secret": "claude_api_key"},
    {"id": "gpt", "model": "stand-in-medium", "host": "gpt.stand-in.invalid", "secret": "gpt_api_key"},
)
GREETING = "Good to see you again."
# The day of the last conversation that the sample memories come with.
SAMPLE_DATE = "2026-03-01"
DEFAULT_LIMIT = 12
_CHOICE = "choice."


def _sample_episodes() -> list[dict[str, Any]]:
    return [
        {"id": 101, "text": "You told me about the walk along the river.", "role": "you", "strong": True, "mature": True},
        {"id": 102, "text": "We planned the garden for spring.", "role": "we", "strong": False, "mature": True},
        {"id": 103, "text": "I noticed you like short answers.", "role": "me", "strong": False, "mature": False},
    ]


def _sample_facts() -> list[dict[str, Any]]:
    return [
        {"id": "f1", "kind": "city", "value": "Lisbon", "previously": ["Porto"], "valid": True},
        {"id": "f2", "kind": "pet_name", "value": "Miso", "previously": [], "valid": True},
    ]


def _choices() -> dict[str, dict[str, Any]]:
    return {
        "idle_minutes": {"value": 20, "min": 5, "max": 120, "default": 20, "adjustable": True},
        "summary_every": {"value": 12, "min": 1, "max": None, "default": 12, "adjustable": True},
        "language": {"value": "English", "values": ["English", "Deutsch", "Français"], "default": "English", "adjustable": True},
        "edition_memory_days": {"value": 365, "min": None, "max": None, "default": 365, "adjustable": False},
    }


def seed_samples(store: Store) -> None:
    """Memories and facts of a being that has lived a while, for the tests that show them."""
    with store.transaction() as db:
        for e in _sample_episodes():
            db.execute(
                "INSERT INTO episodes (id, text, role, strong, mature) VALUES (?, ?, ?, ?, ?)",
                (e["id"], e["text"], e["role"], e["strong"], e["mature"]),
            )
        for f in _sample_facts():
            db.execute(
                "INSERT INTO facts (id, kind, value, previously, valid) VALUES (?, ?, ?, ?, ?)",
                (f["id"], f["kind"], f["value"], json.dumps(f["previously"]), f["valid"]),
            )


def _fact(row: Any) -> dict[str, Any]:
    return {
        "id": row["id"],
        "kind": row["kind"],
        "value": row["value"],
        "previously": json.loads(row["previously"]),
        "valid": bool(row["valid"]),
    }


def _object(body: Any) -> dict[str, Any]:
    if not isinstance(body, dict):
        raise HttpError(400, "the body must be a JSON object")
    return body


class Panels:
    def __init__(self, store: Store, samples: bool = False) -> None:
        # Serialises each read-change-write of the panels' state.
        self._lock = threading.Lock()
        self._store = store
        self._samples = samples

    # --- Vault ---

    def _has_key(self, secret: str) -> bool:
        return self._store.setting("secret." + secret, False)

    def _egress(self, host: str) -> bool:
        return self._store.setting("egress." + host, False)

    def brains(self, being: Being) -> dict[str, Any]:
        local = being.brains()
        with self._lock:
            cloud = []
            for b in CLOUD_BRAINS:
                has_key, egress = self._has_key(b["secret"]), self._egress(b["host"])
                cloud.append({**b, "local": False, "has_key": has_key, "egress": egress, "available": has_key and egress})
            available = [c["id"] for c in cloud if c["available"]]
            return {
                "brains": cloud + local["brains"],
                "active": self._store.setting("manual_brain") or local["active"],
                "order": available + local["order"],
                "local_converses": local["local_converses"],
            }

    def set_egress(self, body: Any) -> dict[str, Any]:
        host, allow = _object(body).get("host"), body.get("allow")
        if not isinstance(allow, bool):
            raise HttpError(400, '"allow" must be true or false')
        if host not in [b["host"] for b in CLOUD_BRAINS]:
            raise HttpError(400, f"no brain sends to {host}")
        self._store.set_setting("egress." + host, allow)
        return {"ok": True}

    def set_secret(self, body: Any) -> dict[str, Any]:
        name, value = _object(body).get("name"), body.get("value")
        if value is not None and (not isinstance(value, str) or not value.strip()):
            raise HttpError(400, '"value" must be a key or null')
        if name not in [b["secret"] for b in CLOUD_BRAINS]:
            raise HttpError(400, f"no brain keeps its key as {name}")
        # Only that there is a key: the key itself is never written down.
        self._store.set_setting("secret." + name, value is not None)
        return {"ok": True}

    def choose_brain(self, being: Being, body: Any) -> dict[str, Any]:
        brain = _object(body).get("brain")
        if brain not in [b["id"] for b in self.brains(being)["brains"]]:
            raise HttpError(400, f"no brain {brain}")
        self._store.set_setting("manual_brain", brain)
        return {"ok": True}

    # --- Memory ---

    def top_memories(self, query: str) -> dict[str, Any]:
        limit = DEFAULT_LIMIT
        match = re.fullmatch(r"limit=([0-9]{1,4})", query)
        if query and not match:
            raise HttpError(400, f"bad query {query}")
        if match:
            limit = int(match.group(1))
        rows = self._store.rows(
            "SELECT id, text, role, strong, mature FROM episodes ORDER BY strong DESC, mature DESC, id DESC LIMIT ?",
            (limit,),
        )
        episodes = [
            {"id": r["id"], "text": r["text"], "role": r["role"], "strong": bool(r["strong"]), "mature": bool(r["mature"])}
            for r in rows
        ]
        return {"episodes": episodes}

    def forget(self, body: Any) -> dict[str, Any]:
        episode = _object(body).get("episode_id")
        gone = 0
        if isinstance(episode, int) and not isinstance(episode, bool):
            with self._store.transaction() as db:
                gone = db.execute("DELETE FROM episodes WHERE id = ?", (episode,)).rowcount
        if not gone:
            raise HttpError(400, f"no memory {episode}")
        return {"ok": True}

    def _profile_view(self) -> dict[str, Any]:
        facts = [_fact(r) for r in self._store.rows("SELECT * FROM facts ORDER BY rowid")]
        valid = [f for f in facts if f["valid"]]
        enabled = self._store.setting("profile", True)
        return {
            "enabled": enabled,
            "setting": {"source": "default"},
            "count": len(valid),
            "shown": copy.deepcopy(valid) if enabled else [],
            "items": facts,
        }

    def profile(self) -> dict[str, Any]:
        with self._lock:
            return self._profile_view()

    def invalidate(self, fact_id: str) -> dict[str, Any]:
        with self._lock:
            with self._store.transaction() as db:
                changed = db.execute("UPDATE facts SET valid = 0 WHERE id = ? AND valid", (fact_id,)).rowcount
            if not changed:
                raise HttpError(400, f"no fact {fact_id}")
            return self._profile_view()

    def _continuity_view(self) -> dict[str, Any]:
        """A being that has talked with the person before greets them, with the day they last talked."""
        last = self._store.one("SELECT on_date FROM turns ORDER BY id DESC LIMIT 1")
        last_date = last["on_date"] if last is not None else SAMPLE_DATE if self._samples else None
        return {
            "enabled": True,
            "greet": last_date is not None,
            "greeting": GREETING if last_date is not None else "",
            "last_date": last_date,
            "item": self._store.setting("kept"),
            "last_wrote": self._store.setting("last_wrote"),
        }

    def continuity(self) -> dict[str, Any]:
        with self._lock:
            return self._continuity_view()

    def _episode_id(self, body: Any) -> int:
        episode = _object(body).get("episode_id")
        if isinstance(episode, bool) or not isinstance(episode, int):
            raise HttpError(400, '"episode_id" must be an integer')
        return episode

    def keep(self, body: Any) -> dict[str, Any]:
        """Keeps one of the person's messages for later (by the id its turn's done line gave)."""
        episode = self._episode_id(body)
        with self._lock:
            said = self._store.one("SELECT said, on_date FROM turns WHERE id = ?", (episode,))
            if said is None:
                raise HttpError(400, f"no message {episode}")
            self._store.set_setting("kept", {"episode_id": episode, "text": said["said"], "date": said["on_date"]})
            return self._continuity_view()

    def _kept_item(self, body: Any) -> dict[str, Any]:
        episode = self._episode_id(body)
        kept = self._store.setting("kept")
        if kept is None or kept["episode_id"] != episode:
            raise HttpError(400, f"message {episode} is not kept for later")
        return kept

    def continue_kept(self, body: Any) -> dict[str, Any]:
        with self._lock:
            kept = self._kept_item(body)
            return {"episode_id": kept["episode_id"], "text": f"Let us go on from this: {kept['text']}"}

    def done(self, body: Any) -> dict[str, Any]:
        with self._lock:
            kept = self._kept_item(body)
            with self._store.transaction() as db:
                db.execute("DELETE FROM settings WHERE key = 'kept'")
                last_wrote = json.dumps({"text": kept["text"], "date": kept["date"]})
                db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('last_wrote', ?)", (last_wrote,))
            return self._continuity_view()

    def strike(self, body: Any) -> dict[str, Any]:
        with self._lock:
            self._kept_item(body)
            self._store.run("DELETE FROM settings WHERE key = 'kept'")
            return self._continuity_view()

    # --- Settings ---

    def _choices(self) -> dict[str, dict[str, Any]]:
        choices = _choices()
        for key, entry in choices.items():
            entry["value"] = self._store.setting(_CHOICE + key, entry["value"])
        return choices

    def settings(self, body: Any) -> dict[str, Any]:
        body = _object(body)
        if not body:
            with self._lock:
                return {"settings": self._choices()}
        key, value = body.get("key"), body.get("value")
        with self._lock:
            if key == "profile":
                if value not in ("on", "off"):
                    raise HttpError(400, '"profile" is "on" or "off"')
                self._store.set_setting("profile", value == "on")
                return {"ok": True}
            choices = self._choices()
            entry = choices.get(key) if isinstance(key, str) else None
            if entry is None:
                raise HttpError(400, f"no choice {key}")
            _check_choice(key, entry, value)
            self._store.set_setting(_CHOICE + key, value)
            entry["value"] = value
            return {"settings": choices}


def _check_choice(key: str, entry: dict[str, Any], value: Any) -> None:
    if not entry["adjustable"]:
        raise HttpError(400, f"{key} is fixed by this edition")
    if "values" in entry:
        if value not in entry["values"]:
            raise HttpError(400, f"{key} is one of {', '.join(map(str, entry['values']))}")
        return
    if isinstance(entry["value"], int):
        if isinstance(value, bool) or not isinstance(value, (int, float)) or value != int(value):
            raise HttpError(400, f"{key} must be a whole number")
        if entry["min"] is not None and value < entry["min"] or entry["max"] is not None and value > entry["max"]:
            raise HttpError(400, f"{key} is out of range")


# What a route does, given the route's context, the request and its JSON body.
Act = Callable[[Any, Request, Any], Any]
_INVALIDATE = re.compile(r"/profile/([^/]+)/invalidate")


def routes() -> dict[str, Act]:
    return {
        "/brains": lambda c, r, body: c.panels.brains(c.being),
        "/egress": lambda c, r, body: c.panels.set_egress(body),
        "/secrets": lambda c, r, body: c.panels.set_secret(body),
        "/brains/manual": lambda c, r, body: c.panels.choose_brain(c.being, body),
        "/memory/top": lambda c, r, body: c.panels.top_memories(r.query),
        "/memory/forget": lambda c, r, body: c.panels.forget(body),
        "/profile": lambda c, r, body: c.panels.profile(),
        "/settings": lambda c, r, body: c.panels.settings(body),
        "/continuity": lambda c, r, body: c.panels.continuity(),
        "/continuity/keep": lambda c, r, body: c.panels.keep(body),
        "/continuity/continue": lambda c, r, body: c.panels.continue_kept(body),
        "/continuity/done": lambda c, r, body: c.panels.done(body),
        "/continuity/strike": lambda c, r, body: c.panels.strike(body),
    }


def pattern_route(path: str) -> Act | None:
    """A route with a part of its own in the path: a fact's id, percent-encoded by the page."""
    match = _INVALIDATE.fullmatch(path)
    if match is None:
        return None
    fact_id = unquote(match.group(1))
    return lambda c, r, body: c.panels.invalidate(fact_id)
