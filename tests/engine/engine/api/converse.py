"""One conversation turn: the answer as a stream of JSON lines, or as a scenario scripts it."""

from __future__ import annotations

import threading
import time
from dataclasses import dataclass
from typing import Any, Iterator

from engine.api.being import LOCAL_BRAIN, MOVED, Being, Refusal, answer_words
from engine.api.http import EngineHandler, HttpError, to_json
from engine.api.process import block_forever
from engine.api.store import SaveError

STREAM_TYPE = "application/x-ndjson"
# A huge line leaves in pieces of this size, as a real server's buffers would send it.
PIECE = 64 * 1024


@dataclass
class Turn:
    text: str
    said_id: bool
    continue_from: int | None


def read_turn(body: Any) -> Turn:
    if not isinstance(body, dict):
        raise HttpError(400, "the body must be a JSON object")
    text, said_id, continue_from = body.get("text"), body.get("said_id", False), body.get("continue_from")
    if not isinstance(text, str):
        raise HttpError(400, '"text" must be a string')
    if not isinstance(said_id, bool):
        raise HttpError(400, '"said_id" must be true or false')
    if continue_from is not None and (isinstance(continue_from, bool) or not isinstance(continue_from, int)):
        raise HttpError(400, '"continue_from" must be an integer or null')
    return Turn(text, said_id, continue_from)


def line(value: Any) -> bytes:
    return to_json(value) + b"\n"


def error_lines(code: str, message: str) -> Iterator[bytes]:
    """The engine's error in a stream: an error line and a done line that carries it."""
    yield line({"t": "error", "code": code, "message": message})
    yield line({"t": "done", "error": code})


def answer_lines(being: Being, turn: Turn) -> Iterator[bytes]:
    """The normal answer: who answers, a token line per word, then the done line. Without a being
    there is nobody to answer, a being that moved away or is being packed takes no more turns, and a
    turn that cannot be stored is not answered: each is the engine's error, before any other line."""
    if not being.born():
        yield from error_lines("no_being", "There is no being here yet.")
        return
    words = answer_words(turn.text)
    try:
        said = being.take_turn(LOCAL_BRAIN, turn.text, "".join(words))
    except Refusal:
        yield from error_lines("moved", MOVED)
        return
    except SaveError as e:
        yield from error_lines("not_saved", str(e))
        return
    yield line({"t": "event", "type": "brain.active", "brain": LOCAL_BRAIN})
    for word in words:
        yield line({"t": "token", "text": word})
    done: dict[str, Any] = {"t": "done", "brain": LOCAL_BRAIN}
    if turn.said_id:
        done["said"] = said
    yield line(done)


def huge_line(size: int) -> Iterator[bytes]:
    """One token line of exactly `size` bytes, line feed included, in pieces; then the done line."""
    head, tail = b'{"t":"token","text":"', b'"}\n'
    data = head + b"x" * (size - len(head) - len(tail)) + tail
    for start in range(0, len(data), PIECE):
        yield data[start : start + PIECE]
    yield line({"t": "done", "brain": LOCAL_BRAIN})


def until_request(request_came: threading.Event, most: int) -> Iterator[bytes]:
    """Token lines in 64 KiB chunks at full speed until another request comes in (or `most` chunks
    have gone), then the done line, which says which of the two ended the stream."""
    request_came.clear()  # the request of this stream came before it
    chunk = line({"t": "token", "text": "word "}) * (PIECE // len(line({"t": "token", "text": "word "})))
    for _ in range(most):
        if request_came.is_set():
            yield line({"t": "done", "ended_by": "request"})
            return
        yield chunk
    yield line({"t": "done", "ended_by": "limit"})


def chunks_for(being: Being, turn: Turn, script: dict[str, Any], request_came: threading.Event) -> Iterator[bytes]:
    if "until_request_chunks" in script:
        return until_request(request_came, script["until_request_chunks"])
    if "chunks" in script:
        return iter(script["chunks"])
    if "lines" in script:
        return (line(v) for v in script["lines"])
    if "line_bytes" in script:
        return huge_line(script["line_bytes"])
    return answer_lines(being, turn)


def converse(
    being: Being, body: Any, script: dict[str, Any], reply: EngineHandler, request_came: threading.Event
) -> None:
    turn = read_turn(body)
    status = script.get("status", 200)
    if not 200 <= status <= 299:
        reply.send_bytes(status, script.get("body", "").encode("utf-8"), "text/plain; charset=utf-8")
        return
    chunks = chunks_for(being, turn, script, request_came)
    delay = script.get("chunk_delay_ms", 0) / 1000
    stall_after = script.get("stall_after")
    reply.start_stream(status, STREAM_TYPE)
    for sent, chunk in enumerate(chunks):
        if sent == stall_after:
            block_forever()
        if sent and delay:
            time.sleep(delay)
        reply.send_chunk(chunk)
    if stall_after is not None:
        block_forever()  # fewer chunks than the stall point: still never end the reply
    reply.end_stream()
