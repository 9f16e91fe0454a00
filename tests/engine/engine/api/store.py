"""The being's database: the file named by `--db` (a "sqlite://" address), kept with Python's sqlite3.

Everything a person made lives here, so it outlasts the engine: the birth, the conversation, the
memories and facts, and the choices the engine answers for. One connection for the whole process,
used by every request thread in turn.
"""

from __future__ import annotations

import json
import os
import sqlite3
import tempfile
import threading
from contextlib import contextmanager, suppress
from functools import cache
from typing import Any, Iterator

# Marks a database as a being of this engine ("MRVL"), so that a backup check can tell it from any
# other SQLite file.
APPLICATION_ID = 0x4D52564C
SCHEMA_VERSION = 1

_SCHEMA = """
CREATE TABLE being (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    name TEXT NOT NULL,
    nature TEXT NOT NULL,
    degradation TEXT NOT NULL,
    born_on TEXT NOT NULL
);
CREATE TABLE turns (
    id INTEGER PRIMARY KEY,
    said TEXT NOT NULL,
    answer TEXT NOT NULL,
    brain TEXT NOT NULL,
    on_date TEXT NOT NULL
);
CREATE TABLE episodes (
    id INTEGER PRIMARY KEY,
    text TEXT NOT NULL,
    role TEXT NOT NULL,
    strong INTEGER NOT NULL,
    mature INTEGER NOT NULL
);
CREATE TABLE facts (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    value TEXT NOT NULL,
    previously TEXT NOT NULL,
    valid INTEGER NOT NULL
);
CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
"""


class StoreError(Exception):
    """The being's database cannot be opened or used."""


class SaveError(Exception):
    """A change to the being could not be written; the text names the cause."""

    def __init__(self, cause: str) -> None:
        super().__init__(f"The being could not be saved: {cause}")
        self.cause = cause


def write_cause(path: str | None, error: sqlite3.Error) -> str:
    """Why writing the database failed, in the operating system's words where trying to write the
    file, then a new file beside it, finds them (SQLite keeps the system's error to itself);
    else SQLite's own."""
    if path:
        try:
            os.close(os.open(path, os.O_WRONLY))
            fd, probe = tempfile.mkstemp(prefix=".probe-", dir=os.path.dirname(path) or ".")
            try:
                os.write(fd, bytes(4096))  # a page, as the journal would take
            finally:
                os.close(fd)
                os.unlink(probe)
        except OSError as e:
            return e.strerror or str(e)
    return str(error)


def db_path(url: str | None) -> str | None:
    """The file of a "sqlite://" address, written directly after the scheme; None for anything else."""
    url = url or ""
    if not url.startswith("sqlite://"):
        return None
    return url[len("sqlite://") :] or None


def connect(path: str) -> sqlite3.Connection:
    conn = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    conn.row_factory = sqlite3.Row
    return conn


def create_schema(conn: sqlite3.Connection) -> bool:
    """Lays out a new database; False when it had one already (left as it is)."""
    if conn.execute("SELECT count(*) FROM sqlite_master").fetchone()[0]:
        return False
    conn.execute("BEGIN IMMEDIATE")
    try:
        for statement in _SCHEMA.split(";"):
            if statement.strip():
                conn.execute(statement)
        conn.execute(f"PRAGMA application_id = {APPLICATION_ID}")
        conn.execute(f"PRAGMA user_version = {SCHEMA_VERSION}")
        conn.execute("COMMIT")
    except BaseException:
        conn.execute("ROLLBACK")
        raise
    return True


def _schema(conn: sqlite3.Connection, most: int) -> list[tuple[str, str, str, str | None]]:
    """The database's tables, indexes, views and triggers, each with the statement that made it
    (its blanks collapsed), in a fixed order; at most `most` of them, read from a file that may
    come from elsewhere."""
    rows = conn.execute(
        "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name LIMIT ?", (most,)
    ).fetchall()
    return [(kind, name, table, None if sql is None else " ".join(sql.split())) for kind, name, table, sql in rows]


@cache
def _own_schema() -> list[tuple[str, str, str, str | None]]:
    """The schema this engine lays out, as `_schema` reads it."""
    conn = sqlite3.connect(":memory:")
    try:
        create_schema(conn)
        return _schema(conn, 1 << 16)
    finally:
        conn.close()


def is_ours(conn: sqlite3.Connection) -> bool:
    """A database this engine laid out: its mark, a schema version it knows, and exactly its schema,
    so that no trigger, view, table or column of another comes along with a file from elsewhere."""
    if conn.execute("PRAGMA application_id").fetchone()[0] != APPLICATION_ID:
        return False
    if not 1 <= conn.execute("PRAGMA user_version").fetchone()[0] <= SCHEMA_VERSION:
        return False
    own = _own_schema()
    return _schema(conn, len(own) + 1) == own


class Store:
    def __init__(self, path: str | None) -> None:
        """Opens the being's database, making its folder and its tables when they are new; without a
        file, the being lives in memory for this run only."""
        self.path = path
        self._lock = threading.RLock()
        try:
            if path:
                os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
            self._conn = connect(path or ":memory:")
            self.created = create_schema(self._conn)
            if not is_ours(self._conn):
                raise StoreError(f"{path} holds no being of this engine")
        except (OSError, sqlite3.Error) as e:
            raise StoreError(f"cannot open the being's database {path}: {e}") from e

    def check_writable(self) -> None:
        """Writes a change and takes it back (the journal is written, the file stays as it was), so
        that an engine whose store is read-only says so at its start, not at the person's first change."""
        if not self.path:
            return
        try:
            with self._lock, self._saving():
                self._conn.execute("BEGIN IMMEDIATE")
                try:
                    version = self._conn.execute("PRAGMA user_version").fetchone()[0]
                    self._conn.execute(f"PRAGMA user_version = {version}")
                finally:
                    if self._conn.in_transaction:
                        self._conn.execute("ROLLBACK")
        except SaveError as e:
            raise StoreError(f"cannot write the being's database {self.path}: {e.cause}") from e

    @contextmanager
    def _saving(self) -> Iterator[None]:
        """A failed write is a SaveError that names its cause."""
        try:
            yield
        except sqlite3.Error as e:
            raise SaveError(write_cause(self.path, e)) from e

    @contextmanager
    def transaction(self) -> Iterator[sqlite3.Connection]:
        """All the statements inside are written together, or none of them."""
        with self._lock, self._saving():
            self._conn.execute("BEGIN IMMEDIATE")
            try:
                yield self._conn
                self._conn.execute("COMMIT")
            except BaseException:
                if self._conn.in_transaction:
                    with suppress(sqlite3.Error):
                        self._conn.execute("ROLLBACK")
                raise

    def rows(self, sql: str, args: tuple[Any, ...] = ()) -> list[sqlite3.Row]:
        with self._lock:
            return self._conn.execute(sql, args).fetchall()

    def one(self, sql: str, args: tuple[Any, ...] = ()) -> sqlite3.Row | None:
        with self._lock:
            return self._conn.execute(sql, args).fetchone()

    def run(self, sql: str, args: tuple[Any, ...] = ()) -> int:
        """One statement on its own; the id of a row it inserted."""
        with self._lock, self._saving():
            return self._conn.execute(sql, args).lastrowid or 0

    def setting(self, key: str, default: Any = None) -> Any:
        row = self.one("SELECT value FROM settings WHERE key = ?", (key,))
        return default if row is None else json.loads(row["value"])

    def set_setting(self, key: str, value: Any) -> None:
        self.run("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", (key, json.dumps(value)))

    def copy_to(self, target: sqlite3.Connection, **steps: Any) -> None:
        """A consistent copy of the whole database into another one; `steps` are the `pages` and
        `progress` of sqlite3's backup."""
        with self._lock:
            self._conn.backup(target, **steps)

    def replace_with(self, source: sqlite3.Connection) -> None:
        """The whole database becomes the other one's content."""
        with self._lock, self._saving():
            source.backup(self._conn)

    def image(self) -> bytes:
        """The whole database as the bytes of a database file."""
        with self._lock:
            return self._conn.serialize()

    def close(self) -> None:
        with self._lock:
            self._conn.close()
