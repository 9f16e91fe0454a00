"""The loopback HTTP server: request framing, recording and the ways of answering."""

from __future__ import annotations

import json
import queue
import re
import socket
import socketserver
import sys
import threading
import traceback
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, HTTPServer
from typing import TYPE_CHECKING, Any, Callable, Iterable

from engine.api.record import as_text

if TYPE_CHECKING:
    from engine.api.routes import Context

    Dispatch = Callable[[Context, "Request", "EngineHandler"], None]

# Bodies above this are refused; the page's largest body is a 1 MiB file given to memory.
MAX_BODY = 64 * 1024 * 1024


class HttpError(Exception):
    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status
        self.message = message


def split_target(target: str) -> tuple[str, str]:
    """The route is the path alone; the query is kept apart ("" when none)."""
    path, _, query = target.partition("?")
    return path, query


class Request:
    def __init__(self, method: str, target: str, headers: Any, body: bytes) -> None:
        self.method = method
        self.path, self.query = split_target(target)
        self.headers = headers
        self.body = body

    def json_body(self) -> Any:
        """The body as one JSON value; a missing or malformed body is the client's fault (400)."""
        if not self.body.strip():
            raise HttpError(400, "the request needs a JSON body")
        try:
            return json.loads(self.body.decode("utf-8"))
        except (ValueError, RecursionError) as e:
            raise HttpError(400, f"the request body is not JSON: {e}") from e


class KeptThreadsMixIn(socketserver.ThreadingMixIn):
    """Every connection on a thread of its own, as with ThreadingMixIn, but a thread that has served
    one waits for the next instead of ending: the shell opens a connection for every request, and an
    engine polled every second then starts no thread. Past KEPT idle threads, one that is done ends."""

    KEPT = 4
    daemon_threads = True

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        self._kept_lock = threading.Lock()
        self._kept_idle = 0
        self._kept_work: queue.SimpleQueue[tuple[Any, Any]] = queue.SimpleQueue()
        super().__init__(*args, **kwargs)

    def process_request(self, request: Any, client_address: Any) -> None:
        with self._kept_lock:
            if self._kept_idle > 0:
                self._kept_idle -= 1  # a waiting thread takes it
                self._kept_work.put((request, client_address))
                return
        threading.Thread(target=self._serve_on, args=(request, client_address), daemon=True).start()

    def _serve_on(self, request: Any, client_address: Any) -> None:
        while True:
            self.process_request_thread(request, client_address)
            with self._kept_lock:
                if self._kept_idle >= self.KEPT:
                    return
                self._kept_idle += 1
            request, client_address = self._kept_work.get()


class EngineServer(KeptThreadsMixIn, HTTPServer):
    request_queue_size = 64

    def __init__(self, port: int, context: Context, dispatch: Dispatch) -> None:
        self.context = context
        self.dispatch = dispatch
        super().__init__(("127.0.0.1", port), EngineHandler)

    def server_bind(self) -> None:
        # HTTPServer.server_bind would look our own name up (getfqdn), which may ask a name server.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def handle_error(self, request: Any, client_address: Any) -> None:
        traceback.print_exc(file=sys.stderr)


def to_json(value: Any) -> bytes:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def _header_record(headers: Any) -> dict[str, str]:
    merged: dict[str, str] = {}
    for name, value in headers.items():
        key = name.lower()
        merged[key] = f"{merged[key]}, {value}" if key in merged else value
    return merged


class EngineHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: EngineServer

    def setup(self) -> None:
        super().setup()
        # Stream chunks must leave at once, not wait for the peer's delayed ACK.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._replied = False
        self._chunked = False

    def log_message(self, format: str, *args: Any) -> None:
        pass

    def version_string(self) -> str:
        return "mirval-stand-in"

    # --- receiving ---

    def do_GET(self) -> None:
        self._handle()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = do_GET

    def handle_expect_100(self) -> bool:
        # Refuse an oversized body before the client sends it.
        try:
            too_large = self._declared_length() > MAX_BODY
        except HttpError as e:
            self._record(None)
            self.send_error(e.status, e.message)
            return False
        if too_large:
            self._record(None)
            self.send_error(413, f"the request body is larger than {MAX_BODY} bytes")
            return False
        return super().handle_expect_100()

    def _handle(self) -> None:
        self._replied = False
        try:
            body = self._read_body()
        except HttpError as e:
            self._record(None)
            self.close_connection = True
            self._fail(e.status, e.message)
            return
        request = Request(self.command, self.path, self.headers, body)
        self._record(body)
        self.server.context.request_came.set()
        try:
            self.server.dispatch(self.server.context, request, self)
        except HttpError as e:
            self._fail(e.status, e.message)
        except OSError:
            self.close_connection = True  # the client went away
        except Exception as e:  # never let one request take the engine down
            traceback.print_exc(file=sys.stderr)
            self._fail(500, f"stand-in failure: {e.__class__.__name__}")

    def _fail(self, status: int, message: str) -> None:
        if self._replied:
            self.close_connection = True  # a reply is already under way; cutting it is all we can do
            return
        try:
            self.send_json(status, {"error": message})
        except OSError:
            self.close_connection = True

    def _record(self, body: bytes | None) -> None:
        if not self.server.context.recorder.keeps:
            return
        path, query = split_target(self.path)
        self.server.context.recorder.write(
            {
                "kind": "request",
                "method": self.command,
                "path": path,
                "query": query,
                "headers": _header_record(self.headers),
                "body": None if body is None else as_text(body),
            }
        )

    def _declared_length(self) -> int:
        values = self.headers.get_all("Content-Length") or []
        if not values:
            return 0
        if len(set(v.strip() for v in values)) != 1 or not re.fullmatch(r"[0-9]+", values[0].strip()):
            raise HttpError(400, "bad Content-Length")
        return int(values[0])

    def _read_body(self) -> bytes:
        encoding = self.headers.get("Transfer-Encoding")
        if encoding is not None:
            if encoding.strip().lower() != "chunked":
                raise HttpError(400, f"unsupported Transfer-Encoding {encoding!r}")
            return self._read_chunked_body()
        length = self._declared_length()
        if length > MAX_BODY:
            raise HttpError(413, f"the request body is larger than {MAX_BODY} bytes")
        body = self.rfile.read(length)
        if len(body) < length:
            raise HttpError(400, "the request body ended early")
        return body

    def _read_chunked_body(self) -> bytes:
        parts: list[bytes] = []
        total = 0
        while True:
            line = self.rfile.readline(1024)
            match = re.fullmatch(rb"([0-9A-Fa-f]{1,16})(;[^\r\n]*)?\r?\n", line)
            if not match:
                raise HttpError(400, "bad chunk in the request body")
            size = int(match.group(1), 16)
            if size == 0:
                break
            total += size
            if total > MAX_BODY:
                raise HttpError(413, f"the request body is larger than {MAX_BODY} bytes")
            data = self.rfile.read(size)
            if len(data) < size or self.rfile.readline(3) not in (b"\r\n", b"\n"):
                raise HttpError(400, "the request body ended early")
            parts.append(data)
        while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
            pass  # trailer fields
        return b"".join(parts)

    # --- answering ---

    def send_error(self, code: int, message: str | None = None, explain: str | None = None) -> None:
        """Framing errors of the standard library get a JSON body like every other error."""
        self.close_connection = True
        if self.request_version == "HTTP/0.9":
            self.request_version = self.protocol_version  # a garbled request line still gets a status line
        self.send_json(code, {"error": message or HTTPStatus(code).phrase})

    def send_json(self, status: int, value: Any) -> None:
        self.send_bytes(status, to_json(value), "application/json")

    def send_bytes(self, status: int, body: bytes, content_type: str) -> None:
        self._start(status, content_type, [("Content-Length", str(len(body)))])
        if self.command != "HEAD" and body:
            self.wfile.write(body)

    def send_truncated(self, status: int, body: bytes, declared: int) -> None:
        """A head that promises `declared` bytes of body, and only `body` of them, flushed."""
        self._start(status, "application/json", [("Content-Length", str(declared))])
        self.wfile.write(body)
        self.wfile.flush()

    def start_stream(self, status: int, content_type: str) -> None:
        # An HTTP/1.0 client cannot take chunks: the stream then ends with the connection.
        self._chunked = self.request_version != "HTTP/1.0"
        if not self._chunked:
            self.close_connection = True
        self._start(status, content_type, [("Transfer-Encoding", "chunked")] if self._chunked else [])

    def send_chunk(self, data: bytes) -> None:
        if not data:
            return  # an empty chunk would end the stream
        self.wfile.write(b"%x\r\n%b\r\n" % (len(data), data) if self._chunked else data)

    def end_stream(self) -> None:
        if self._chunked:
            self.wfile.write(b"0\r\n\r\n")

    def finish_and_close(self) -> None:
        """Ends this connection cleanly after the reply, so the client sees it whole."""
        self.wfile.flush()
        try:
            self.connection.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def _start(self, status: int, content_type: str, headers: Iterable[tuple[str, str]]) -> None:
        self._replied = True
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
