"""Ends the backend when the shell that started it is gone, so no orphan keeps the port."""

import os
import select
import sys
import threading
import time
from typing import Callable, Optional

POLL_INTERVAL_S = 0.5


def parent_pid_from_env() -> Optional[int]:
    text = os.environ.get("BRINDLEMAR_PARENT_PID", "")
    if not text:
        return None
    # Zero and negative ids name process groups, which would always look alive.
    if not (text.isascii() and text.isdigit()) or int(text) <= 0:
        print(f"[devserver] ignoring BRINDLEMAR_PARENT_PID={text!r}: not a process id",
              file=sys.stderr)
        return None
    return int(text)


def _wait_pidfd(pid: int) -> bool:
    """Blocks until `pid` ends; False when pidfds are not available here."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    except (AttributeError, OSError):
        return False
    try:
        # A pidfd becomes readable when the process ends, zombie or not, and it cannot be
        # fooled by a reused process id.
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        while not poller.poll():
            pass
    finally:
        os.close(fd)
    return True


def _alive_by_signal(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True  # exists, owned by someone else
    return True


def _wait_windows(pid: int) -> None:
    import ctypes  # only where os.kill(pid, 0) would send a console break instead of probing

    synchronize, infinite = 0x00100000, 0xFFFFFFFF
    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    handle = kernel32.OpenProcess(synchronize, False, pid)
    if not handle:
        return  # no such process any more
    try:
        kernel32.WaitForSingleObject(handle, infinite)
    finally:
        kernel32.CloseHandle(handle)


def _wait_for_exit(pid: int) -> None:
    if sys.platform == "win32":
        _wait_windows(pid)
        return
    if _wait_pidfd(pid):
        return
    while _alive_by_signal(pid):
        time.sleep(POLL_INTERVAL_S)


def watch_parent(pid: int, on_gone: Callable[[], None]) -> threading.Thread:
    """Calls `on_gone` on a thread of its own once process `pid` has ended."""

    def run() -> None:
        _wait_for_exit(pid)
        on_gone()

    thread = threading.Thread(target=run, name="parent-watch", daemon=True)
    thread.start()
    return thread
