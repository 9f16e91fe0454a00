"""What the page's Vault, Memory and Settings panels read and change: brains and their keys, what
may leave the computer, memories, facts about the person, the kept message and the being's
choices. One in-memory object for the whole run, so a change shows in the next read."""

from __future__ import annotations

import copy
import re
import threading
from typing import Any, Callable
from urllib.parse import unquote

from engine.api.being import Being
from engine.api.http import HttpError, Request

# Cloud brains of the stand-in. Their hosts are names only: the stand-in never sends anything.
CLOUD_BRAINS = (
    {"id": "claude", "model": "stand-in-large", "host": "claude.stand-in.invalid", "secret": "claude_api_key"},
    {"id": "gpt", "model": "stand-in-medium", "host": "gpt.stand-in.invalid", "secret": "gpt_api_key"},
)
DATE = "2026-03-01"
GREETING = "Good to see you again."
DEFAULT_LIMIT = 12


def _episodes() -> list[dict[str, Any]]:
    return [
        {"id": 101, "text": "You told me about the walk along the river.", "role": "you", "strong": True, "mature": True},
        {"id": 102, "text": "We planned the garden for spring.", "role": "we", "strong": False, "mature": True},
        {"id": 103, "text": "I noticed you like short answers.", "role": "me", "strong": False, "mature": False},
    ]


def _facts() -> list[dict[str, Any]]:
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


def _object(body: Any) -> dict[str, Any]:
    if not isinstance(body, dict):
        raise HttpError(400, "the body must be a JSON object")
    return body


class Panels:
    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._keys: dict[str, bool] = {b["secret"]: False for b in CLOUD_BRAINS}
        self._egress: dict[str, bool] = {b["host"]: False for b in CLOUD_BRAINS}
        self._manual: str | None = None
        self._episodes = _episodes()
        self._facts = _facts()
        self._profile_on = True
        self._choices = _choices()
        self._kept: dict[str, Any] | None = None
        self._last_wrote: dict[str, Any] | None = None

    # --- Vault ---

    def brains(self, being: Being) -> dict[str, Any]:
        local = being.brains()
        with self._lock:
            cloud = []
            for b in CLOUD_BRAINS:
                has_key, egress = self._keys[b["secret"]], self._egress[b["host"]]
                cloud.append({**b, "local": False, "has_key": has_key, "egress": egress, "available": has_key and egress})
            available = [c["id"] for c in cloud if c["available"]]
            return {
                "brains": cloud + local["brains"],
                "active": self._manual or local["active"],
                "order": available + local["order"],
                "local_converses": local["local_converses"],
            }

    def set_egress(self, body: Any) -> dict[str, Any]:
        host, allow = _object(body).get("host"), body.get("allow")
        if not isinstance(allow, bool):
            raise HttpError(400, '"allow" must be true or false')
        with self._lock:
            if host not in self._egress:
                raise HttpError(400, f"no brain sends to {host}")
            self._egress[host] = allow
        return {"ok": True}

    def set_secret(self, body: Any) -> dict[str, Any]:
        name, value = _object(body).get("name"), body.get("value")
        if value is not None and (not isinstance(value, str) or not value.strip()):
            raise HttpError(400, '"value" must be a key or null')
        with self._lock:
            if name not in self._keys:
                raise HttpError(400, f"no brain keeps its key as {name}")
            self._keys[name] = value is not None
        return {"ok": True}

    def choose_brain(self, being: Being, body: Any) -> dict[str, Any]:
        brain = _object(body).get("brain")
        if brain not in [b["id"] for b in self.brains(being)["brains"]]:
            raise HttpError(400, f"no brain {brain}")
        with self._lock:
            self._manual = brain
        return {"ok": True}

    # --- Memory ---

    def top_memories(self, query: str) -> dict[str, Any]:
        limit = DEFAULT_LIMIT
        match = re.fullmatch(r"limit=([0-9]{1,4})", query)
        if query and not match:
            raise HttpError(400, f"bad query {query}")
        if match:
            limit = int(match.group(1))
        with self._lock:
            return {"episodes": copy.deepcopy(self._episodes[:limit])}

    def forget(self, body: Any) -> dict[str, Any]:
        episode = _object(body).get("episode_id")
        with self._lock:
            kept = [e for e in self._episodes if e["id"] != episode or isinstance(episode, bool)]
            if len(kept) == len(self._episodes):
                raise HttpError(400, f"no memory {episode}")
            self._episodes = kept
        return {"ok": True}

    def _profile_view(self) -> dict[str, Any]:
        valid = [f for f in self._facts if f["valid"]]
        return {
            "enabled": self._profile_on,
            "setting": {"source": "default"},
            "count": len(valid),
            "shown": copy.deepcopy(valid) if self._profile_on else [],
            "items": copy.deepcopy(self._facts),
        }

    def profile(self) -> dict[str, Any]:
        with self._lock:
            return self._profile_view()

    def invalidate(self, fact_id: str) -> dict[str, Any]:
        with self._lock:
            fact = next((f for f in self._facts if f["id"] == fact_id and f["valid"]), None)
            if fact is None:
                raise HttpError(400, f"no fact {fact_id}")
            fact["valid"] = False
            return self._profile_view()

    def _continuity_view(self) -> dict[str, Any]:
        return {
            "enabled": True,
            "greet": True,
            "greeting": GREETING,
            "last_date": DATE,
            "item": copy.deepcopy(self._kept),
            "last_wrote": copy.deepcopy(self._last_wrote),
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
        episode = self._episode_id(body)
        with self._lock:
            self._kept = {"episode_id": episode, "text": f"Your message number {episode}.", "date": DATE}
            return self._continuity_view()

    def _kept_item(self, body: Any) -> dict[str, Any]:
        episode = self._episode_id(body)
        if self._kept is None or self._kept["episode_id"] != episode:
            raise HttpError(400, f"message {episode} is not kept for later")
        return self._kept

    def _take_kept(self, body: Any) -> dict[str, Any]:
        kept = self._kept_item(body)
        self._kept = None
        return kept

    def continue_kept(self, body: Any) -> dict[str, Any]:
        with self._lock:
            kept = self._kept_item(body)
            return {"episode_id": kept["episode_id"], "text": f"Let us go on from this: {kept['text']}"}

    def done(self, body: Any) -> dict[str, Any]:
        with self._lock:
            kept = self._take_kept(body)
            self._last_wrote = {"text": kept["text"], "date": kept["date"]}
            return self._continuity_view()

    def strike(self, body: Any) -> dict[str, Any]:
        with self._lock:
            self._take_kept(body)
            return self._continuity_view()

    # --- Settings ---

    def settings(self, body: Any) -> dict[str, Any]:
        body = _object(body)
        if not body:
            with self._lock:
                return {"settings": copy.deepcopy(self._choices)}
        key, value = body.get("key"), body.get("value")
        with self._lock:
            if key == "profile":
                if value not in ("on", "off"):
                    raise HttpError(400, '"profile" is "on" or "off"')
                self._profile_on = value == "on"
                return {"ok": True}
            entry = self._choices.get(key) if isinstance(key, str) else None
            if entry is None:
                raise HttpError(400, f"no choice {key}")
            _check_choice(key, entry, value)
            entry["value"] = value
            return {"settings": copy.deepcopy(self._choices)}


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


PANELS = Panels()
# What a route does, given the route's context, the request and its JSON body.
Act = Callable[[Any, Request, Any], Any]
_INVALIDATE = re.compile(r"/profile/([^/]+)/invalidate")


def routes() -> dict[str, Act]:
    return {
        "/brains": lambda c, r, body: PANELS.brains(c.being),
        "/egress": lambda c, r, body: PANELS.set_egress(body),
        "/secrets": lambda c, r, body: PANELS.set_secret(body),
        "/brains/manual": lambda c, r, body: PANELS.choose_brain(c.being, body),
        "/memory/top": lambda c, r, body: PANELS.top_memories(r.query),
        "/memory/forget": lambda c, r, body: PANELS.forget(body),
        "/profile": lambda c, r, body: PANELS.profile(),
        "/settings": lambda c, r, body: PANELS.settings(body),
        "/continuity": lambda c, r, body: PANELS.continuity(),
        "/continuity/keep": lambda c, r, body: PANELS.keep(body),
        "/continuity/continue": lambda c, r, body: PANELS.continue_kept(body),
        "/continuity/done": lambda c, r, body: PANELS.done(body),
        "/continuity/strike": lambda c, r, body: PANELS.strike(body),
    }


def pattern_route(path: str) -> Act | None:
    """A route with a part of its own in the path: a fact's id, percent-encoded by the page."""
    match = _INVALIDATE.fullmatch(path)
    if match is None:
        return None
    fact_id = unquote(match.group(1))
    return lambda c, r, body: PANELS.invalidate(fact_id)
