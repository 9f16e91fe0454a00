"""The scenario file that scripts the stand-in's misbehaviour; see tests/engine/README.md.

Every key is checked when the file is loaded, and an unknown key is an error, so a typo in a test
fails loudly instead of silently testing the normal behaviour.
"""

from __future__ import annotations

import base64
import binascii
import json
import re
import signal
from typing import Any, Callable

from engine.api.escapes import KINDS as ESCAPE_KINDS

Checker = Callable[[Any, str], Any]

# The smallest stream line that `line_bytes` can pad: {"t":"token","text":""} and its line feed.
MIN_LINE_BYTES = len(b'{"t":"token","text":""}\n')


class ScenarioError(Exception):
    """The scenario file cannot be used; the message names the offending key."""


def load_scenario(path: str | None) -> dict[str, Any]:
    if not path:
        return {}
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError) as e:
        raise ScenarioError(f"cannot read the scenario file {path}: {e}") from e
    try:
        data = json.loads(text)
    except ValueError as e:
        raise ScenarioError(f"the scenario file {path} is not JSON: {e}") from e
    return check_scenario(data)


def check_scenario(data: Any) -> dict[str, Any]:
    scenario = _TOP(data, "scenario")
    if "handshake_lines" in scenario and scenario.get("handshake", "normal") != "normal":
        raise ScenarioError('"handshake_lines" replaces the handshake; leave "handshake" out')
    if scenario.get("grandchild_new_session") and scenario.get("grandchildren", 0) < 1:
        raise ScenarioError('"grandchild_new_session" needs "grandchildren" of 1 or more')
    if "converse" in scenario:
        _check_converse(scenario["converse"])
    for key, reply in scenario.get("routes", {}).items():
        _check_route(key, reply)
    return scenario


# --- value checkers: each takes the value and where it sits, and returns the value to keep ---


def _fail(where: str, wanted: str) -> ScenarioError:
    return ScenarioError(f"{where} must be {wanted}")


def _int(low: int, high: int) -> Checker:
    def check(value: Any, where: str) -> int:
        if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
            raise _fail(where, f"a whole number from {low} to {high}")
        return value

    return check


def _choice(*options: str) -> Checker:
    def check(value: Any, where: str) -> str:
        if value not in options:
            raise _fail(where, " or ".join(json.dumps(o) for o in options))
        return value

    return check


def _bool(value: Any, where: str) -> bool:
    if not isinstance(value, bool):
        raise _fail(where, "true or false")
    return value


def _str(value: Any, where: str) -> str:
    if not isinstance(value, str):
        raise _fail(where, "a string")
    return value


def _any(value: Any, where: str) -> Any:
    return value


def _b64(text: Any, where: str) -> bytes:
    try:
        return base64.b64decode(_str(text, where), validate=True)
    except binascii.Error as e:
        raise _fail(where, "valid Base64") from e


def _output_item(value: Any, where: str) -> str | bytes:
    """A text (one line, a line feed is added) or {"b64": ...} (raw bytes, written as they are)."""
    if isinstance(value, str):
        return value
    if isinstance(value, dict) and set(value) == {"b64"}:
        return _b64(value["b64"], where + ".b64")
    raise _fail(where, 'a string or {"b64": "..."}')


def _chunk_item(value: Any, where: str) -> bytes:
    item = _output_item(value, where)
    return item.encode("utf-8") if isinstance(item, str) else item


def _list(item: Checker) -> Checker:
    def check(value: Any, where: str) -> list[Any]:
        if not isinstance(value, list):
            raise _fail(where, "a list")
        return [item(v, f"{where}[{i}]") for i, v in enumerate(value)]

    return check


def _signal_name(value: Any, where: str) -> signal.Signals:
    name = _str(value, where)
    try:
        return signal.Signals[name]
    except KeyError as e:
        raise _fail(where, 'a signal name such as "SIGKILL" or "SIGABRT"') from e


def _object(fields: dict[str, Checker]) -> Checker:
    def check(value: Any, where: str) -> dict[str, Any]:
        if not isinstance(value, dict):
            raise _fail(where, "an object")
        unknown = sorted(set(value) - set(fields))
        if unknown:
            raise ScenarioError(f"{where} has unknown keys: {', '.join(unknown)}")
        return {k: fields[k](v, f"{where}.{k}") for k, v in value.items()}

    return check


def _map(item: Checker) -> Checker:
    def check(value: Any, where: str) -> dict[str, Any]:
        if not isinstance(value, dict):
            raise _fail(where, "an object")
        return {k: item(v, f"{where}[{json.dumps(k)}]") for k, v in value.items()}

    return check


_MS = _int(0, 24 * 3600 * 1000)
_STATUS = _int(100, 599)
_EXIT_CODE = _int(0, 255)

_CONVERSE = _object(
    {
        "status": _STATUS,
        "body": _str,
        "chunks": _list(_chunk_item),
        "chunks_b64": _list(_b64),
        "lines": _list(_any),
        "line_bytes": _int(MIN_LINE_BYTES, 256 * 1024 * 1024),
        "until_request_chunks": _int(1, 1 << 31),
        "chunk_delay_ms": _MS,
        "stall_after": _int(0, 1 << 31),
    }
)

_ROUTE = _object(
    {
        "status": _STATUS,
        "body": _any,
        "raw": _bool,
        "content_type": _str,
        "delay_ms": _MS,
        "hang": _bool,
    }
)

# One being action's script (see being_action.py), keyed by the action's name.
_BEING_ACTION = _object(
    {
        "stdout": _list(_output_item),
        "stderr": _list(_output_item),
        "noise_bytes": _int(0, 256 * 1024 * 1024),
        "exit_code": _EXIT_CODE,
        "signal": _signal_name,
        "effects": _bool,
        "hold_until": _str,
        "hold_in_copy": _str,
        "safety_copy_first": _bool,
    }
)

_TOP = _object(
    {
        "stdout_before": _list(_output_item),
        "stderr_before": _list(_output_item),
        "exit_before_handshake": _EXIT_CODE,
        "handshake_delay_ms": _MS,
        "hold_before_handshake": _str,
        "handshake": _choice("normal", "never", "twice"),
        "handshake_lines": _list(_output_item),
        "stderr_after": _list(_output_item),
        "exit_after_handshake": _object({"code": _EXIT_CODE, "delay_ms": _MS}),
        "crash_after_handshake_ms": _MS,
        "crash_signal": _signal_name,
        "grandchildren": _int(0, 64),
        "grandchild_new_session": _bool,
        "grandchild_lifetime_s": _int(1, 24 * 3600),
        "grandchild_stdio": _choice("null", "inherit"),
        "grandchild_escapes": _list(_choice(*ESCAPE_KINDS)),
        "shutdown": _choice("exit", "status_200", "no_exit", "hang", "head_then_exit"),
        "converse": _CONVERSE,
        "routes": _map(_ROUTE),
        "being": _map(_any),
        "sample_memories": _bool,
        "computer": lambda value, where: _computer(value, where),
        "being_actions": _map(_BEING_ACTION),
        "export": _object({"hold_until": _str}),
        "flood": _bool,
    }
)


def _computer(value: Any, where: str) -> Any:
    from engine.api.computer import check_computer  # it builds on the checkers above

    return check_computer(value, where)


def _check_converse(converse: dict[str, Any]) -> None:
    sources = [k for k in ("chunks", "chunks_b64", "lines", "line_bytes", "until_request_chunks") if k in converse]
    if len(sources) > 1:
        raise ScenarioError(f"scenario.converse takes one of {', '.join(sources)}, not several")
    if "chunks_b64" in converse:
        converse["chunks"] = converse.pop("chunks_b64")
    if "body" in converse and 200 <= converse.get("status", 200) <= 299:
        raise ScenarioError('scenario.converse.body is the reply of a "status" outside 200 to 299')


def _check_route(key: str, reply: dict[str, Any]) -> None:
    if not re.fullmatch(r"(?:[A-Z]+ )?/\S*", key):
        raise ScenarioError(f'scenario.routes key {json.dumps(key)} must be "/path" or "METHOD /path"')
    if reply.get("raw") and not isinstance(reply.get("body", ""), str):
        raise ScenarioError(f"scenario.routes[{json.dumps(key)}].body must be a string when raw")


def route_override(scenario: dict[str, Any], method: str, path: str) -> dict[str, Any] | None:
    """The scripted reply for this request: "METHOD /path" first, then "/path" for every method."""
    routes = scenario.get("routes", {})
    return routes.get(f"{method} {path}", routes.get(path))
