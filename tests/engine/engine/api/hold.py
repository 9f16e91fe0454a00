"""One engine to a being: a serving engine holds its database alone for its whole run.

The hold is an exclusive `flock` on "<database>.lock" beside the database, taken without waiting.
A file of its own, not the database: a restore puts a new database file in the old one's place, and
SQLite's own locks on the database are fcntl locks that an flock of the same file must not meet
(NFS emulates one with the other). The kernel drops the hold when the engine ends, however it
ends; the descriptor is close-on-exec, so no helper the engine starts keeps it. A backup and a
restore take the same hold (the shell runs them while its engine is paused), so neither works on a
being that another engine serves; a verify reads only the file it checks and takes none (the shell
runs it while its own engine serves).
"""

from __future__ import annotations

import errno
import fcntl
import os


class HeldElsewhere(Exception):
    """Another engine serves this being."""


class HoldError(Exception):
    """The hold cannot be taken (its file cannot be made, or the file system has no locks)."""


def lock_path(database: str) -> str:
    return database + ".lock"


def hold_alone(database: str | None) -> int | None:
    """Takes the hold for an engine or an action on this database file; its descriptor stays open
    until the process ends. None for a being that lives in memory."""
    if not database:
        return None
    path = lock_path(database)
    try:
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        # Read-only is enough for an flock, and opens an existing file on a read-only file system,
        # where the database's own check then says what is wrong.
        fd = os.open(path, os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC, 0o600)
    except OSError as e:
        raise HoldError(f"cannot lock the being's database {database}: {e.strerror}") from e
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as e:
        os.close(fd)
        if e.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
            raise HeldElsewhere(f"another engine holds the being's database {database}") from e
        raise HoldError(f"cannot lock the being's database {database}: {e.strerror}") from e
    return fd
