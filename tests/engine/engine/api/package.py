"""The package file that carries a being to another computer: one JSON object, written by `export`
and read by `import`.

A package comes from elsewhere, so reading one is bounded: a file over the size limit is never
loaded, and a sealed one must be exactly the bytes this engine writes of its members, so that what
the seal authenticates is what a reader of the file sees.
"""

from __future__ import annotations

import json
import os
import sqlite3
import unicodedata
from typing import Any

from engine.api.being import MOVED_TO, Refusal
from engine.api.seal import DAMAGED, decode, unseal
from engine.api.store import Store, is_ours

FORMAT = "mirval-stand-in-package"
# The most a package may hold: a being of about 190 MiB, far beyond what years of talk make. Reading
# one costs about three times this in memory at the peak; a larger being is not packed.
MAX_BYTES = 256 * 1024 * 1024
TOO_LARGE = "The being is too large to pack into one package."
# How every package of this engine begins (json.dumps writes the format first), and how much of a
# file too large to be a package is read to tell whether it pretends to be one.
_HEAD = json.dumps({"format": FORMAT})[:-1].encode("utf-8")
_HEAD_BYTES = 4096
SUFFIX = ".export"
# The longest file name the system takes, in bytes.
NAME_MAX = 255


def file_name(name: str) -> str:
    """The package's file name for a being of this name: one name in the chosen folder, whatever
    the being is called. A separator, a NUL, a control character or a lone surrogate (no UTF-8
    has it) becomes "_", and so does a name that is only "." or ".."; the name is cut, between
    characters, so that it fits a file name with the suffix."""
    stem = "".join("_" if c == "/" or unicodedata.category(c) in ("Cc", "Cs") else c for c in name)
    if stem in ("", ".", ".."):
        stem = "_" * len(stem) or "being"
    room = NAME_MAX - len(SUFFIX)
    return stem.encode("utf-8")[:room].decode("utf-8", "ignore") + SUFFIX


def package_text(package: dict[str, Any]) -> str:
    """The one form a package is written in: json.dumps' own, the being last."""
    return json.dumps(package)


def write_package(path: str, package: dict[str, Any]) -> None:
    text = package_text(package)
    if len(text) > MAX_BYTES:
        raise Refusal(TOO_LARGE)
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    except FileExistsError as e:
        raise Refusal(f"a package already exists at {path}") from e
    except OSError as e:
        raise Refusal(f"The package could not be written: {e.strerror}") from e
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
    except OSError as e:
        os.unlink(path)
        raise Refusal(f"The package could not be written: {e.strerror}") from e


def _as_written(text: str, package: dict[str, Any]) -> bool:
    """Whether the file's text is exactly `package_text` of the members it parsed to. The being, a
    long text, is compared by its length alone: the file's text of it parsed to this ASCII value,
    and any escape, blank or other character in it would make the file longer."""
    being = package.get("being")
    if list(package)[-1:] != ["being"] or not isinstance(being, str) or not being.isascii():
        return False
    head = package_text({**package, "being": ""})[:-2]  # up to the being's opening quote
    return text.startswith(head) and text.endswith('"}') and len(text) == len(head) + len(being) + 2


def _begins_as_package(data: bytes) -> bool:
    """It begins with a package's head, or is cut before the head ends; an empty file is no package."""
    start = data.lstrip()[: len(_HEAD)]
    return bool(start) and _HEAD.startswith(start)


def _parse(text: str) -> tuple[Any, bool]:
    """The JSON value of the text (None when there is none), and whether an object in it names a
    member twice."""
    repeated = False

    def members(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
        nonlocal repeated
        value = dict(pairs)
        repeated = repeated or len(value) != len(pairs)
        return value

    try:
        return json.loads(text, object_pairs_hook=members), repeated
    except (ValueError, RecursionError):
        return None, repeated


def read_package(path: str) -> tuple[dict[str, Any], str] | None:
    """The package in a file and the file's text, or None for a file that is no package of this
    engine. One that begins as a package and is not whole is refused, and so is one cut inside its
    head, one too large to be read, and one that names a member twice (readers differ on which
    one counts)."""
    try:
        with open(path, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            whole = size <= MAX_BYTES
            # What the file holds and one byte more, which tells a file that grew meanwhile: a read
            # of the whole limit would ask for that much memory first, however small the file.
            data = f.read(size + 1 if whole else _HEAD_BYTES)
    except OSError as e:
        raise Refusal(f"The package could not be read: {e.strerror}") from e
    if not whole or len(data) > size:
        if _begins_as_package(data):
            raise Refusal(DAMAGED)
        return None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        text = ""
    # The text alone from here on: a package is mostly its being, and each copy of it counts.
    begins_as_package = _begins_as_package(data)
    del data
    package, repeated = _parse(text)
    if isinstance(package, dict) and package.get("format") == FORMAT:
        if repeated:
            raise Refusal(DAMAGED)
        return package, text
    if begins_as_package:
        raise Refusal(DAMAGED)
    return None


def open_package(path: str, password: str) -> bytes | None:
    """The database bytes of a package that this engine packed; None for any other file. A package
    that cannot be opened (a wrong password, a change, a cut) is refused."""
    read = read_package(path)
    if read is None:
        return None
    package, text = read
    del read
    encrypted = package.get("encrypted")
    if not isinstance(encrypted, bool):
        raise Refusal(DAMAGED)
    if not encrypted:
        return decode(package.pop("being", None))
    as_written = _as_written(text, package)
    del text
    sealed = decode(package.pop("being", None))
    return unseal(package, sealed, password, as_written)


def unpack(store: Store, image: bytes) -> None:
    """The being in an opened package's database bytes takes the place of the one here, all of it
    or nothing: it is checked and made ready as a copy of its own, and only then put in place in
    one step. Bytes that are no being of this engine as it lays one out, and a being that had
    moved on from where it was packed, are refused."""
    incoming = sqlite3.connect(":memory:")
    try:
        try:
            incoming.deserialize(image)
            if not is_ours(incoming) or incoming.execute("PRAGMA quick_check").fetchall() != [("ok",)]:
                raise Refusal(DAMAGED)
            if incoming.execute("SELECT count(*) FROM being").fetchone()[0] != 1:
                raise Refusal(DAMAGED)
            if incoming.execute("SELECT count(*) FROM settings WHERE key = ?", (MOVED_TO,)).fetchone()[0]:
                raise Refusal(DAMAGED)
            with incoming:
                # The cloud keys stay in the other computer's keyring, and so does the private key.
                incoming.execute("DELETE FROM settings WHERE key LIKE 'secret.%'")
                incoming.execute("UPDATE being SET degradation = 'D1'")
        except sqlite3.Error as e:
            raise Refusal(DAMAGED) from e
        store.replace_with(incoming)
    finally:
        incoming.close()
