"""Grandchildren that leave the engine's process group, the way helpers and daemons do.

Each kind starts one sleeping process that the shell's tree stop must end all the same:

- "setsid": in a session (and so a group) of its own;
- "setpgid": in a process group of its own, still in the engine's session;
- "daemon": forked twice, in a session of its own, its parent gone at once, so that it is no
  child of the engine at all.

Each is recorded as {"kind": "grandchild", "pid": N, "new_session": bool, "escape": kind}.
"""

from __future__ import annotations

import subprocess
import sys
import threading

from engine.api.record import Recorder

KINDS = ("setsid", "setpgid", "daemon")

# Forks the daemon and ends, leaving it an orphan; the daemon tells its id once it has moved.
_DAEMON = """
import os, sys, time
if os.fork() == 0:
    os.setsid()
    print(os.getpid(), flush=True)
    devnull = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(devnull, fd)
    time.sleep({lifetime})
    os._exit(0)
os._exit(0)
"""


def spawn_escapes(kinds: list[str], lifetime_s: int, recorder: Recorder) -> None:
    for kind in kinds:
        recorder.write({"kind": "grandchild", "pid": _start(kind, lifetime_s), "new_session": kind != "setpgid",
                        "escape": kind})


def _start(kind: str, lifetime_s: int) -> int:
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    if kind == "daemon":
        parent = subprocess.Popen([sys.executable, "-c", _DAEMON.format(lifetime=lifetime_s)],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  close_fds=True)
        assert parent.stdout is not None
        pid = int(parent.stdout.readline())
        parent.wait()
        return pid
    sleeper = [sys.executable, "-c", f"import time; time.sleep({lifetime_s})"]
    if kind == "setsid":
        child = subprocess.Popen(sleeper, start_new_session=True, close_fds=True, **quiet)
    else:
        child = subprocess.Popen(sleeper, process_group=0, close_fds=True, **quiet)
    # Reaped by a thread of its own, as the other grandchildren are, so it never lingers as a zombie.
    threading.Thread(target=child.wait, daemon=True).start()
    return child.pid
