"""Backup files of the being: a consistent copy of its database, the check that a file is one, and
putting one in the being's place. The being actions and packing the being build on these."""

from __future__ import annotations

import os
import shutil
import sqlite3
from typing import Any, Callable

from engine.api import work_files
from engine.api.store import Store, StoreError, connect, is_ours

_HEADER = b"SQLite format 3\x00"
SAFETY_FOLDER = "being-before-restore"

# Called once while a copy is half made (its work file and journal on disk), when a test scripts it.
Pause = Callable[[], None] | None


def safety_folder(db: str) -> str:
    """Where a restore keeps the being as it was: beside the being's folder."""
    return os.path.join(os.path.dirname(os.path.dirname(db)), SAFETY_FOLDER)


def _steps(pause: Pause) -> dict[str, Any]:
    """The copy in one step, or page by page with the pause after its first page."""
    if pause is None:
        return {}
    paused = False

    def progress(status: int, remaining: int, total: int) -> None:
        nonlocal paused
        if remaining and not paused:
            paused = True
            pause()

    return {"pages": 1, "progress": progress}


def write_backup(store: Store, target: str, pause: Pause = None) -> None:
    """Writes the copy beside `target` and moves it into place only once whole, so a failed backup
    never spoils an earlier one of that name. Raises OSError or sqlite3.Error."""
    # Made 0600: the copy holds the whole being.
    part = work_files.make(work_files.BACKUP_PREFIX, os.path.dirname(os.path.abspath(target)))
    try:
        conn = connect(part)
        try:
            store.copy_to(conn, **_steps(pause))
        finally:
            conn.close()
        os.replace(part, target)
        work_files.give_up(part)
    except BaseException:
        work_files.remove(part)
        raise


def _whole(path: str) -> bool:
    """The file is as long as its header says: a copy cut short is caught before SQLite reads it."""
    try:
        with open(path, "rb") as f:
            head = f.read(100)
            size = os.fstat(f.fileno()).st_size
    except OSError:
        return False
    if len(head) < 100 or not head.startswith(_HEADER):
        return False
    page_size = int.from_bytes(head[16:18], "big")
    page_size = 65536 if page_size == 1 else page_size
    pages = int.from_bytes(head[28:32], "big")
    # The page count in the header is valid only when written by the same change as the counter.
    if head[24:28] != head[92:96] or pages == 0:
        return False
    return size == page_size * pages


def is_backup(path: str) -> bool:
    """A whole, sound database file that holds a being of this engine."""
    if not _whole(path):
        return False
    try:
        conn = sqlite3.connect(f"file:{_uri_path(path)}?mode=ro", uri=True)
    except sqlite3.Error:
        return False
    try:
        return is_ours(conn) and conn.execute("PRAGMA quick_check").fetchall() == [("ok",)]
    except sqlite3.Error:
        return False
    finally:
        conn.close()


def _uri_path(path: str) -> str:
    # "?" and "#" end a file URI's path; "%" starts an escape.
    return os.path.abspath(path).replace("%", "%25").replace("?", "%3f").replace("#", "%23")


def _keep_safety_copy(db: str) -> None:
    """The being as it is now, into its safety folder; a database it cannot read any more is kept
    as the file it is."""
    safety = safety_folder(db)
    os.makedirs(safety, exist_ok=True)
    kept = os.path.join(safety, os.path.basename(db))
    if os.path.exists(db):
        try:
            current = Store(db)
        except StoreError:
            shutil.copyfile(db, kept)
        else:
            write_backup(current, kept)
            current.close()


def restore_backup(db: str, path: str, pause: Pause = None, safety_copy_first: bool = False) -> None:
    """Puts the backup in the being's place, keeping the being as it was in its safety folder. The
    backup is read whole before the safety copy is written: the file may be the safety copy
    itself. The engine is stopped meanwhile. `safety_copy_first` writes the safety copy before
    the backup is read, as an engine may that does not expect to be given its own safety copy."""
    if safety_copy_first:
        _keep_safety_copy(db)
    os.makedirs(os.path.dirname(db) or ".", exist_ok=True)
    part = work_files.make(work_files.RESTORE_PREFIX, os.path.dirname(os.path.abspath(db)))
    try:
        source = sqlite3.connect(f"file:{_uri_path(path)}?mode=ro", uri=True)
        target = connect(part)
        try:
            source.backup(target, **_steps(pause))
        finally:
            target.close()
            source.close()
        if not safety_copy_first:
            _keep_safety_copy(db)
        # A journal left beside the old file would be played back onto the new one.
        for leftover in ("-journal", "-wal", "-shm"):
            if os.path.exists(db + leftover):
                os.unlink(db + leftover)
        os.replace(part, db)
        work_files.give_up(part)
    except BaseException:
        work_files.remove(part)
        raise


def clear_stale_work(db: str) -> None:
    """What an action killed outright left of its copies in the being's folder and the safety
    folder. Only while holding the being."""
    work_files.clear_stale(
        {
            os.path.dirname(os.path.abspath(db)): work_files.RESTORE_PREFIX,
            safety_folder(os.path.abspath(db)): work_files.BACKUP_PREFIX,
        }
    )

