"""The work files of a being action: a copy on its way into place (".restore-…" beside the being's
database, ".backup-…" beside a backup file or the safety copy) and SQLite's journals of it.

A signal that stops an action (a session's end sends SIGTERM to every process) removes the work
files it made; what an action killed outright left behind, the next start that holds the being
removes from the being's own folders, matching only these names.
"""

from __future__ import annotations

import os
import re
import secrets
import signal
import threading
from typing import Iterable

from engine.api.process import exit_now

RESTORE_PREFIX = ".restore-"
BACKUP_PREFIX = ".backup-"
_JOURNALS = ("-journal", "-wal", "-shm")
_NAME = re.compile(r"(?P<prefix>\.restore-|\.backup-)[0-9a-f]{16}(?:-journal|-wal|-shm)?")

# The work files made and not yet moved into place or removed; the signal's clean-up takes the
# same lock, so a file is never made or given up while it removes them.
_lock = threading.Lock()
_made: set[str] = set()


def make(prefix: str, folder: str) -> str:
    """A new, empty work file (0600) in `folder`, removed if a signal stops the action."""
    with _lock:
        while True:
            path = os.path.join(folder, prefix + secrets.token_hex(8))
            try:
                os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600))
            except FileExistsError:
                continue
            _made.add(path)
            return path


def give_up(path: str) -> None:
    """The work file has been moved into place, or removed with its journals."""
    with _lock:
        _made.discard(path)


def _unlink_with_journals(path: str) -> None:
    for name in (path, *(path + j for j in _JOURNALS)):
        try:
            os.unlink(name)
        except OSError:
            pass


def remove(path: str) -> None:
    """The work file and its journals, as far as they exist."""
    _unlink_with_journals(path)
    give_up(path)


def end_on(signals: Iterable[signal.Signals]) -> None:
    """From now on each of these signals ends the process once its work files are removed.

    The signals are taken by a thread of their own: Python's handlers run only between the main
    thread's steps, and one step of a copy may take as long as the whole being."""
    signals = set(signals)
    signal.pthread_sigmask(signal.SIG_BLOCK, signals)

    def wait() -> None:
        taken = signal.sigwait(signals)
        with _lock:
            for path in _made:
                _unlink_with_journals(path)
            exit_now(128 + taken)

    threading.Thread(target=wait, daemon=True).start()


def clear_stale(folders: dict[str, str]) -> None:
    """Removes the work files that an action killed outright left: in each folder, only the names
    that its prefix (`folders` maps a folder to one) gives them. Call it only while holding the
    being, so that no action still works on them."""
    for folder, prefix in folders.items():
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        for name in names:
            found = _NAME.fullmatch(name)
            if found and found["prefix"] == prefix:
                try:
                    os.unlink(os.path.join(folder, name))
                except OSError:
                    pass
