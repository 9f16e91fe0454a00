"""The engine's HTTP routes: one table, looked up after the token and the scenario's overrides."""

from __future__ import annotations

import hmac
import threading
import time
from contextlib import nullcontext
from dataclasses import dataclass, field
from typing import Any, Callable

from engine.api import flood, panels
from engine.api.being import Being, Refusal
from engine.api.cli import EngineArgs
from engine.api.computer import ThisComputer, this_computer
from engine.api.panels import Panels
from engine.api.converse import converse
from engine.api.http import EngineHandler, HttpError, Request, to_json
from engine.api.process import block_forever, exit_now
from engine.api.record import Recorder
from engine.api.scenario import route_override
from engine.api.store import SaveError


@dataclass
class Context:
    args: EngineArgs
    scenario: dict[str, Any]
    recorder: Recorder
    being: Being
    token: str
    panels: Panels = field(init=False)
    computer: ThisComputer = field(init=False)
    # Set as each request comes in: a stream scripted to last until the next request watches it.
    request_came: threading.Event = field(init=False, default_factory=threading.Event)

    def __post_init__(self) -> None:
        self.panels = Panels(self.being.store, self.scenario.get("sample_memories", False))
        self.computer = this_computer(self.being.store, self.scenario)


Route = Callable[[Context, Request, EngineHandler], None]

# (method, path) -> handler. Any other POST gets a plain JSON acknowledgement; any other GET a 404.
ROUTES: dict[tuple[str, str], Route] = {}


def route(method: str, path: str) -> Callable[[Route], Route]:
    def register(handler: Route) -> Route:
        ROUTES[(method, path)] = handler
        return handler

    return register


def dispatch(context: Context, request: Request, reply: EngineHandler) -> None:
    if not authorized(context.token, request.headers.get("Authorization")):
        reply.send_json(401, {"error": "missing or wrong bearer token"})
        return
    flood.before_request(context.scenario, request.path)
    override = route_override(context.scenario, request.method, request.path)
    if override is not None:
        send_override(override, reply)
        return
    handler = ROUTES.get((request.method, request.path)) or panel_pattern(request)
    if handler is not None:
        try:
            with context.being.changing() if changes_being(request) else nullcontext():
                handler(context, request, reply)
        except Refusal as e:
            raise HttpError(400, str(e)) from e
        except SaveError as e:
            raise HttpError(500, str(e)) from e
    elif request.method == "POST":
        request.json_body()
        reply.send_json(200, {"ok": True, "route": request.path})
    elif request.method == "GET":
        reply.send_json(404, {"error": f"no route {request.path}"})
    else:
        reply.send_json(405, {"error": f"{request.method} is not served"})


# The routes that change the being; a copy that moved away or is being packed refuses them. The
# conversation's own stream says so in its lines (converse.py); an import may take the place of a
# closed copy (Being.bring_in).
CHANGING = {
    "/birth",
    "/perceive",
    "/conversation/new",
    "/memory/forget",
    "/secrets",
    "/egress",
    "/brains/manual",
    "/continuity/keep",
    "/continuity/done",
    "/continuity/strike",
}


def changes_being(request: Request) -> bool:
    if request.method != "POST":
        return False
    if request.path in CHANGING or panels.pattern_route(request.path) is not None:
        return True
    # The settings are read with an empty body and changed with a key.
    return request.path == "/settings" and request.json_body() != {}


def authorized(token: str, header: str | None) -> bool:
    expected = f"Bearer {token}".encode("utf-8")
    return header is not None and hmac.compare_digest(header.encode("utf-8", "replace"), expected)


def send_override(override: dict[str, Any], reply: EngineHandler) -> None:
    if override.get("delay_ms"):
        time.sleep(override["delay_ms"] / 1000)
    if override.get("hang"):
        block_forever()
    if "body" not in override:
        body, content_type = b"", "application/json"
    elif override.get("raw"):
        body, content_type = override["body"].encode("utf-8"), "text/plain; charset=utf-8"
    else:
        body, content_type = to_json(override["body"]), "application/json"
    reply.send_bytes(override.get("status", 200), body, override.get("content_type", content_type))


@route("GET", "/status")
def status_get(context: Context, request: Request, reply: EngineHandler) -> None:
    reply.send_json(200, context.computer.over(context.being.status()))


@route("POST", "/status")
def status_post(context: Context, request: Request, reply: EngineHandler) -> None:
    request.json_body()
    reply.send_json(200, context.computer.over(context.being.status()))


@route("POST", "/converse")
def converse_post(context: Context, request: Request, reply: EngineHandler) -> None:
    converse(context.being, request.json_body(), context.scenario.get("converse", {}), reply, context.request_came)


def acting_route(method: str, path: str, act: Callable[[Context, Any], Any]) -> None:
    """A route that hands its JSON body to the engine's state; a refusal is the engine's {"error": ...}."""

    def handler(context: Context, request: Request, reply: EngineHandler) -> None:
        body = request.json_body()
        try:
            result = act(context, body)
        except Refusal as e:
            raise HttpError(400, str(e)) from e
        reply.send_json(200, {"ok": True} if result is None else result)

    ROUTES[(method, path)] = handler


def being_route(method: str, path: str, act: Callable[[Being, Any], Any]) -> None:
    acting_route(method, path, lambda context, body: act(context.being, body))


def _field(body: Any, key: str) -> Any:
    return body.get(key) if isinstance(body, dict) else None


being_route("POST", "/birth", lambda being, body: being.give_birth(_field(body, "name"), _field(body, "nature")))
being_route("POST", "/import", lambda being, body: being.bring_in(_field(body, "path"), _field(body, "password")))
being_route("POST", "/body", lambda being, body: being.set_body(body))
being_route("POST", "/perceive", lambda being, body: being.perceive(body))
being_route("POST", "/conversation/new", lambda being, body: being.new_conversation())
being_route("POST", "/model/retry", lambda being, body: being.retry_model())


def panel_route(act: panels.Act) -> Route:
    def handler(context: Context, request: Request, reply: EngineHandler) -> None:
        reply.send_json(200, act(context, request, request.json_body()))

    return handler


def panel_pattern(request: Request) -> Route | None:
    act = panels.pattern_route(request.path) if request.method == "POST" else None
    return None if act is None else panel_route(act)


for _path, _act in panels.routes().items():
    ROUTES[("POST", _path)] = panel_route(_act)
acting_route("POST", "/mode/confirm", lambda context, body: context.computer.confirm())
acting_route("POST", "/mode/seen", lambda context, body: context.computer.seen())
acting_route("POST", "/mode/choose", lambda context, body: context.computer.choose(body))
acting_route("POST", "/export", lambda context, body: context.computer.export(context.being, body))
acting_route("POST", "/export/show", lambda context, body: context.computer.show_package())


@route("POST", "/shutdown")
def shutdown_post(context: Context, request: Request, reply: EngineHandler) -> None:
    request.json_body()
    mode = context.scenario.get("shutdown", "exit")
    if mode == "hang":
        block_forever()
    if mode == "status_200":
        reply.send_json(200, {"ok": True})
        return
    if mode == "no_exit":
        reply.send_json(202, {"ok": True})
        return
    if mode == "head_then_exit":
        # Gone before the body is whole: the status was in the head already.
        reply.send_truncated(202, b'{"ok":', 64)
        exit_now(0)
    reply.close_connection = True
    reply.send_json(202, {"ok": True})
    reply.finish_and_close()
    exit_now(0)
