"""How the process ends, the grandchildren it leaves behind, and how it waits for a test's sign."""

from __future__ import annotations

import os
import resource
import signal
import subprocess
import sys
import threading
import time
from typing import NoReturn

from engine.api.record import Recorder


def exit_now(code: int) -> NoReturn:
    """Ends at once with this code, whatever the other threads are doing (streams, stalls, hangs)."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            pass
    os._exit(code)


def crash(sig: signal.Signals) -> NoReturn:
    """Dies by the signal itself, as a crash does; call from the main thread."""
    # A scripted abort must not leave core files behind in test folders.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    if sig not in (signal.SIGKILL, signal.SIGSTOP):  # those two take no handler
        signal.signal(sig, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [sig])
    # To this thread: a thread that waits for the signal (work_files.end_on) would take one sent
    # to the process.
    signal.pthread_kill(threading.get_ident(), sig)
    exit_now(128 + sig)  # only for a signal whose default is to carry on


def wait_for_file(path: str) -> None:
    """Holds the process where it is until the file exists: a test's go-ahead."""
    while not os.path.exists(path):
        time.sleep(0.05)


def block_forever() -> NoReturn:
    """Holds this thread (and its connection) until the process ends."""
    threading.Event().wait()
    raise AssertionError("unreachable")


def spawn_grandchildren(
    count: int, first_new_session: bool, lifetime_s: int, inherit_stdio: bool, recorder: Recorder
) -> None:
    """Plain sleeping processes, like the helpers a real engine starts (a model server, say).

    They stay in the engine's process group unless asked otherwise, so the shell's tree stop must end
    them; the engine never stops them itself. They end on their own after `lifetime_s`, so a test that
    fails to clean up leaks nothing for long.
    """
    stdio = None if inherit_stdio else subprocess.DEVNULL
    code = f"import time; time.sleep({lifetime_s})"
    for i in range(count):
        new_session = first_new_session and i == 0
        child = subprocess.Popen(
            [sys.executable, "-c", code],
            stdin=stdio,
            stdout=stdio,
            stderr=stdio,
            start_new_session=new_session,
            close_fds=True,
        )
        recorder.write({"kind": "grandchild", "pid": child.pid, "new_session": new_session})
        # Reap it if it ends while the engine lives, so it does not linger as a zombie in the group.
        threading.Thread(target=child.wait, daemon=True).start()
