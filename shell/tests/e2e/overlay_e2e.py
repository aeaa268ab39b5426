#!/usr/bin/env python3
"""End-to-end checks of the real brindlemar-overlay program's start-up.

Each case runs the program on its own display (run-under-xvfb.sh) beside the development
backend, a listener of its own or nothing, and looks from outside: the window through the window
manager and screenshots, the dialog by its title, the processes through /proc, and what the
program prints and logs.

    overlay_e2e.py --overlay PATH --root-colour PATH --project-root DIR --shell-version V CASE
    overlay_e2e.py --project-root DIR venv      (creates DIR/.venv when it is missing)
"""

import argparse
import ctypes
import functools
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from gtk_e2e import (SCREENSHOT_INTERVAL, SETTLE, WAIT, Failure, Probe, Site, call,  # noqa: E402
                     check, check_overlay_window, close_window, find_window, log, near, pixel,
                     run, run_case, scaled, screenshot, stays, until, window_geometry)
from bridge_e2e import (GRANTED_PORT, click_at, open_from_icon, view_drawn,  # noqa: E402
                        wait_size)

ROOT_COLOUR = (255, 0, 255)  # nothing on the overlay page is this colour
RING_COLOUR = (17, 46, 30)  # the dark disc of the collapsed floating icon
SHELL_EDITION = "qel"  # this build's identifier names the qel edition
CANT_START_TITLE = "Brindlemar Qel can't start"
PR_SET_CHILD_SUBREAPER = 36


class PortTaken(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def venv_python(root):
    return pathlib.Path(root) / ".venv" / "bin" / "python"


def ensure_venv(root):
    """The development layout runs the backend with the project's .venv interpreter; the backend
    needs only the standard library, so a bare environment serves."""
    if not os.access(venv_python(root), os.X_OK):
        log("making the project's .venv")
        subprocess.run([sys.executable, "-m", "venv", str(pathlib.Path(root) / ".venv")],
                       check=True, timeout=WAIT)


# --- Processes, as /proc shows them -----------------------------------------------------------

def parent_of(pid):
    try:
        return int(pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def state_of(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def cmdline(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().decode(errors="replace") \
            .split("\0")[:-1]
    except OSError:
        return []


def environ(pid):
    try:
        entries = pathlib.Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
    except OSError:
        return {}
    return dict(e.decode(errors="replace").split("=", 1) for e in entries if b"=" in e)


def all_pids():
    return [int(p.name) for p in pathlib.Path("/proc").iterdir() if p.name.isdigit()]


def children_of(pid):
    return [p for p in all_pids() if parent_of(p) == pid]


def descendants_of(pid):
    out, todo = [], [pid]
    while todo:
        kids = children_of(todo.pop())
        out.extend(kids)
        todo.extend(kids)
    return out


def backends_of(shell_pid):
    """Live processes (zombies aside) that a shell started as its backend, wherever they are in
    the tree now: every backend command carries the shell's id in BRINDLEMAR_PARENT_PID."""
    return [p for p in all_pids() if state_of(p) not in (None, "Z")
            and environ(p).get("BRINDLEMAR_PARENT_PID") == str(shell_pid)]


def become_subreaper():
    """Orphans of the program under test come to this process instead of init, so a backend's
    end can be told apart: killed by the shell, or ended by itself when the shell was gone."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def reap_strays():
    """Ends and reaps whatever was left to this process; call it when every child it started
    itself has been waited for."""
    for pid in children_of(os.getpid()):
        if state_of(pid) != "Z":
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    deadline = time.monotonic() + scaled(5)
    while time.monotonic() < deadline:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            time.sleep(0.05)


def wait_gone_after_kill(pid):
    """Waits until the backend `pid` is gone and reaped, and checks that it was killed: reaped by
    the shell, or, when it came to this process, ended by SIGKILL rather than by its own exit."""
    def gone():
        try:
            reaped, status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return "reaped by the shell" if state_of(pid) is None else None
        if reaped == 0:
            return None
        check(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL,
              f"the backend was not killed but ended by itself (status {status:#x})")
        return "killed"
    return until(f"backend {pid} gone and reaped (now in state {state_of(pid)})", gone)


# --- The program under test and its surroundings ----------------------------------------------

class Overlay(Probe):
    """brindlemar-overlay as a child, its standard output and error read line by line."""

    def __init__(self, path, env):
        super().__init__(str(path), env=env, with_stderr=True)
        self.pid = self.proc.pid

    def finish(self):
        if self.proc.poll() is None:
            tree = descendants_of(self.pid)
            self.proc.kill()
            self.proc.wait()
            for pid in tree:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass


class DevBackend:
    """The development backend started by the test on the overlay port, as another copy of the
    program (or the user) would have left it running."""

    def __init__(self, root, port, runtime, *args):
        # Given the test's own id, it ends with the test even if the test is killed.
        env = dict(os.environ, BRINDLEMAR_SERVER_PORT=str(port), BRINDLEMAR_RUNTIME_DIR=runtime,
                   BRINDLEMAR_PARENT_PID=str(os.getpid()))
        self.proc = subprocess.Popen([str(venv_python(root)), "-m", "server.run", *args],
                                     cwd=root, env=env, stderr=subprocess.PIPE, text=True)
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()
        self.port = port
        until("the development backend listening", lambda: any(
            "listening on" in line for line in self.lines) or self.proc.poll() is not None,
              seen=lambda: self.lines)
        check(self.proc.poll() is None, f"the development backend ended: {self.lines}")

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append(line.rstrip("\n"))

    def health(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=WAIT) as s:
            s.sendall(b"GET /health HTTP/1.0\r\n\r\n")
            reply = b""
            while chunk := s.recv(4096):
                reply += chunk
        return json.loads(reply.split(b"\r\n\r\n", 1)[1])

    def finish(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class JunkListener:
    """Accepts connections on a free port, writes a line that is not HTTP and closes."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            with conn:
                try:
                    conn.sendall(b"\x00\x01 not a web server\r\n")
                except OSError:
                    pass

    def close(self):
        self.sock.close()


class FakeWaylandSocket:
    """A Wayland display name in the session's runtime folder that no compositor serves: it
    takes each connection and closes it at once, so that a program trying it goes on to its
    next display backend, and notes which process made each connection."""

    def __init__(self, name):
        self.path = pathlib.Path(os.environ["XDG_RUNTIME_DIR"]) / name
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.bind(str(self.path))
        self.sock.listen(16)
        self.peers = []  # (pid, command name) of each connection, in order
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            creds = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                    struct.calcsize("3i"))
            pid = struct.unpack("3i", creds)[0]
            try:
                name = pathlib.Path(f"/proc/{pid}/comm").read_text().strip()
            except OSError:
                name = "?"
            self.peers.append((pid, name))
            conn.close()

    def close(self):
        self.sock.close()
        self.path.unlink(missing_ok=True)


class Case:
    """What every case has: a runtime folder, an overlay port, the environment for the program,
    and clean-up of everything started."""

    def __init__(self, args, port=None):
        self.args = args
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="overlay-e2e."))
        self.runtime = self.tmp / "runtime"
        self.runtime.mkdir()
        self.port = port if port is not None else free_port()
        self.env = dict(os.environ, BRINDLEMAR_UPDATE_CHANNEL="off",
                        BRINDLEMAR_RUNTIME_DIR=str(self.runtime),
                        BRINDLEMAR_OVERLAY_PORT=str(self.port))
        self.owned = []
        call(args.root_colour, "#%02x%02x%02x" % ROOT_COLOUR)

    def own(self, thing):
        self.owned.append(thing)
        return thing

    def overlay(self, path=None):
        return self.own(Overlay(path or self.args.overlay, self.env))

    def log(self):
        path = self.runtime / "state" / "overlay-shell.log"
        return path.read_text() if path.exists() else ""

    def close(self):
        for thing in reversed(self.owned):
            (thing.finish if hasattr(thing, "finish") else thing.close)()
        reap_strays()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def page_drawn(wid):
    """A screenshot once the backend's page shows in the window: the floating icon's dark disc
    left and right of the middle, the die's white pips in the middle, and the root colour in the
    four corners, which only a transparent window lets through."""
    geometry = check_overlay_window(wid)
    x, y = geometry["Absolute upper-left X"], geometry["Absolute upper-left Y"]

    def drawn():
        shot = screenshot()
        corners = [pixel(shot, x + dx, y + dy) for dx in (1, 86) for dy in (1, 86)]
        ring = [pixel(shot, x + dx, y + 44) for dx in (10, 78)]
        pips = sum(near(pixel(shot, x + dx, y + dy), (255, 255, 255), 30)
                   for dx in range(28, 61) for dy in range(24, 59))
        return (all(near(c, ROOT_COLOUR) for c in corners)
                and all(near(c, RING_COLOUR) for c in ring) and pips >= 8 and shot)

    def colours():
        shot = screenshot()
        return {"corners": [pixel(shot, x + dx, y + dy) for dx in (1, 86) for dy in (1, 86)],
                "ring": [pixel(shot, x + dx, y + 44) for dx in (10, 78)]}

    shot = until("the floating icon drawn over the root colour", drawn,
                 interval=SCREENSHOT_INTERVAL, seen=colours)
    if artifacts := os.environ.get("BRINDLEMAR_E2E_ARTIFACTS"):
        subprocess.run(["import", "-window", "root", f"{artifacts}/overlay.png"])
    return shot


@functools.cache
def atspi_python():
    """An interpreter that has the accessibility library's bindings: this one or the system's."""
    probe = "import gi; gi.require_version('Atspi', '2.0'); from gi.repository import Atspi"
    for python in dict.fromkeys([sys.executable, "/usr/bin/python3"]):
        if subprocess.run([python, "-c", probe], capture_output=True).returncode == 0:
            return python
    return None


def dialog_text(pid):
    """The dialog's message as the accessibility bus reads it from the process `pid`, once it
    shows one; its labels joined by blank lines, as headline and body are."""
    reader = pathlib.Path(__file__).resolve().parent / "atspi_text.py"
    if atspi_python() is None:
        raise Failure("no Python with the Atspi bindings (python3-gi, gir1.2-atspi-2.0)")

    def read():
        out = run(atspi_python(), str(reader), str(pid))
        texts = json.loads(out) if out else []
        return "\n\n".join(texts) if texts else None
    return until("the dialog's text on the accessibility bus", read,
                 seen=lambda: run(atspi_python(), str(reader), str(pid)))


def no_overlay_window():
    return run("xdotool", "search", "--name", "^Brindlemar$") is None


def comm(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return None


def only_web_processes(shell_pid):
    """Checks that the shell's children, ended ones not yet reaped included (a backend that
    could not take the port ends at once), are WebKit's own processes only."""
    strangers = {pid: comm(pid) for pid in children_of(shell_pid)
                 if not (comm(pid) or "WebKit").startswith("WebKit")}
    check(not strangers, f"the shell started more than its web processes: {strangers}")


def no_backend_output(lines):
    """A development backend that the shell started shares the shell's standard error and
    prints there, even when it cannot take the port and ends at once."""
    check(not any(line.startswith("[devserver]") for line in lines),
          f"a backend was started: {lines}")


# --- Cases ------------------------------------------------------------------------------------

def case_cold_start(args):
    """Nothing on the port: the shell launches the development backend, shows its page, and
    kills it when the window is closed."""
    ensure_venv(args.project_root)
    with Case(args) as case:
        overlay = case.overlay()
        wid = find_window("Brindlemar")
        page_drawn(wid)

        python = str(venv_python(args.project_root))
        backends = [p for p in children_of(overlay.pid) if cmdline(p)[:1] == [python]]
        check(len(backends) == 1, f"not one backend child: "
              f"{ {p: cmdline(p) for p in children_of(overlay.pid)} }")
        backend = backends[0]
        check(cmdline(backend) == [python, "-m", "server.run"],
              f"backend command line: {cmdline(backend)}")
        check(os.readlink(f"/proc/{backend}/cwd") == str(args.project_root),
              f"backend folder: {os.readlink(f'/proc/{backend}/cwd')}")
        env = environ(backend)
        check(env.get("BRINDLEMAR_SERVER_PORT") == str(case.port)
              and env.get("BRINDLEMAR_PARENT_PID") == str(overlay.pid),
              f"backend environment: port {env.get('BRINDLEMAR_SERVER_PORT')}, "
              f"parent {env.get('BRINDLEMAR_PARENT_PID')}; shell {overlay.pid}, port {case.port}")

        close_window(wid)
        code = overlay.wait()
        check(code == 0, f"exit code {code}: {overlay.lines}")
        # The backend shares the shell's standard error, and logs each request there.
        check(any('"GET /overlay ' in line for line in overlay.lines),
              f"the page did not come from the backend: {overlay.lines}")
        wait_gone_after_kill(backend)
        check(not backends_of(overlay.pid), "a backend outlived the shell")


def case_cant_start(args, backend_args, message):
    """A backend of another edition or version on the port: the dialog, then exit 0 with no
    window and no backend of the shell's own."""
    ensure_venv(args.project_root)
    with Case(args) as case:
        running = case.own(DevBackend(args.project_root, case.port, str(case.runtime),
                                      *backend_args))
        case.env.pop("NO_AT_BRIDGE", None)  # the dialog's text is read on the accessibility bus
        overlay = case.overlay()
        dialog = find_window(CANT_START_TITLE)
        check(run("xdotool", "getwindowname", dialog).strip() == CANT_START_TITLE,
              "the dialog's title")
        text = dialog_text(overlay.pid)
        check(text == message, f"the dialog says {text!r}")
        check(no_overlay_window(), "an overlay window shows beside the dialog")
        check(not backends_of(overlay.pid), "a backend was started")
        until("the dialog focused",
              lambda: run("xdotool", "windowactivate", "--sync", dialog) is not None)
        call("xdotool", "key", "--clearmodifiers", "Return")
        code = overlay.wait()
        check(code == 0, f"exit code {code}: {overlay.lines}")
        no_backend_output(overlay.lines)
        check(running.proc.poll() is None, "the running backend ended")


def case_other_edition(args):
    case_cant_start(args, ["--edition", "full"], (
        "Brindlemar is already running.\n\n"
        "Brindlemar Qel and Brindlemar cannot run at the same time. "
        "Close Brindlemar first, then open Brindlemar Qel again."))


def case_other_version(args):
    case_cant_start(args, ["--version", "0.6.0"], (
        "Brindlemar Qel 0.6.0 is already running.\n\n"
        f"This is Brindlemar Qel {args.shell_version}. Two versions cannot share the port they "
        "both use, and the running one would answer for this window. "
        "Close Brindlemar Qel 0.6.0 first, then open this one again."))


def case_same_running(args):
    """A backend of the same edition and version on the port is shared: nothing is started, the
    window shows its page, and closing the window leaves it running."""
    ensure_venv(args.project_root)
    with Case(args) as case:
        running = case.own(DevBackend(args.project_root, case.port, str(case.runtime),
                                      "--edition", SHELL_EDITION, "--version", args.shell_version))
        overlay = case.overlay()
        wid = find_window("Brindlemar")
        page_drawn(wid)
        check(any('"GET /overlay ' in line for line in running.lines),
              f"the running backend did not serve the page: {running.lines}")
        only_web_processes(overlay.pid)
        check(not backends_of(overlay.pid), "a backend was started")

        close_window(wid)
        code = overlay.wait()
        check(code == 0, f"exit code {code}: {overlay.lines}")
        no_backend_output(overlay.lines)
        check(running.proc.poll() is None, "closing the window ended the shared backend")
        check(running.health()["build"] == {"edition": SHELL_EDITION,
                                            "version": args.shell_version},
              "the shared backend no longer answers")


def case_non_http(args):
    """Something that is not a backend holds the port: nothing is launched, and the window
    opens on whatever the port serves."""
    listener = JunkListener()
    with Case(args, port=listener.port) as case:
        case.own(listener)
        overlay = case.overlay()
        wid = find_window("Brindlemar")
        check_overlay_window(wid)
        # The health probe, the port probe and the page's load each connected.
        until("three connections to the listener", lambda: listener.accepted >= 3,
              seen=lambda: f"{listener.accepted} connections")
        only_web_processes(overlay.pid)
        check(not backends_of(overlay.pid), "a backend was started")
        close_window(wid)
        code = overlay.wait()
        check(code == 0, f"exit code {code}: {overlay.lines}")
        no_backend_output(overlay.lines)
        check(not any("failed to start backend" in line for line in overlay.lines),
              f"a launch was tried: {overlay.lines}")


def case_no_venv(args):
    """A backend that cannot be started: the error is printed and logged, and the window still
    opens once the port wait has run out (its length is the unit tests' to count)."""
    # The development layout's project root is compiled in, and taking away the shared .venv
    # would break the cases running beside this one. A copy of the program in a folder of its own
    # uses the packaged layout instead (the resource folder is the program's own folder), and a
    # backend there that is not executable fails to start just as a missing interpreter does: the
    # system refuses the start, which is the path under test.
    with Case(args) as case:
        overlay = case.overlay(packaged_copy_with_broken_backend(case, args))
        failed = overlay.expect(r"failed to start backend: (.+)")
        check(any(word in failed.group(1) for word in ("ermission", "denied")),
              f"unexpected start error: {failed.group(0)}")
        wid = find_window("Brindlemar")
        check_overlay_window(wid)
        check(f"[overlay-shell] {failed.group(0)}\n" in case.log(),
              f"not in the log: {case.log()!r}")
        only_web_processes(overlay.pid)
        close_window(wid)
        code = overlay.wait()
        check(code == 0, f"exit code {code}: {overlay.lines}")


def packaged_copy_with_broken_backend(case, args):
    """A copy of the program in a folder of its own, whose packaged backend the system refuses
    to start (it is not executable): the failed launch of case_no_venv."""
    app = case.tmp / "app"
    (app / "backend").mkdir(parents=True)
    program = app / "brindlemar-overlay"
    shutil.copy2(args.overlay, program)
    backend = app / "backend" / "brindlemar-backend"
    backend.write_text("#!/bin/sh\nexit 0\n")
    backend.chmod(stat.S_IRUSR | stat.S_IWUSR)
    return program


class Detached:
    """The program started by `sh -c` with its standard streams closed (<&- >&- 2>&-)."""

    def __init__(self, program, env):
        self.proc = subprocess.Popen(["sh", "-c", 'exec "$0" <&- >&- 2>&-', str(program)],
                                     env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pid = self.proc.pid  # the exec keeps the id

    def wait(self):
        log("waiting for the program to end")
        try:
            return self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            raise Failure(f"the program still runs {WAIT:.0f} s after its window closed")

    def finish(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def case_closed_streams(args):
    """Started without standard streams: what the program opens next must not take their
    numbers, or the start error of a failed launch goes into the display connection. The window
    still opens, and the error is in the log."""
    with Case(args) as case:
        program = packaged_copy_with_broken_backend(case, args)
        overlay = case.own(Detached(program, case.env))
        wid = find_window("Brindlemar")
        check_overlay_window(wid)
        until("the start error in the log", lambda: "failed to start backend: " in case.log(),
              seen=case.log)
        for fd in (0, 1, 2):
            target = os.readlink(f"/proc/{overlay.pid}/fd/{fd}")
            check(target == "/dev/null", f"descriptor {fd} is {target}")
        close_window(wid)
        code = overlay.wait()
        check(code == 0, f"exit code {code}")


def started_backend(args, overlay):
    """The development backend that the shell started, once its window shows."""
    python = str(venv_python(args.project_root))
    return until("the shell's backend child", lambda: next(
        (p for p in children_of(overlay.pid) if cmdline(p)[:1] == [python]), None),
                 seen=lambda: {p: cmdline(p) for p in children_of(overlay.pid)})


def case_signals(args):
    """SIGTERM, SIGINT and SIGHUP (a logout) end the shell as closing its window does: exit code
    0 and its backend killed by the shell, not left to end when it notices."""
    ensure_venv(args.project_root)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        log(f"--- {sig.name}")
        with Case(args) as case:
            overlay = case.overlay()
            find_window("Brindlemar")
            backend = started_backend(args, overlay)
            os.kill(overlay.pid, sig)
            code = overlay.wait()
            check(code == 0, f"exit code {code} after {sig.name}: {overlay.lines}")
            wait_gone_after_kill(backend)
            check(not backends_of(overlay.pid), f"a backend outlived the shell after {sig.name}")


def case_backend_dies(args):
    """A backend that ends while the window is open is reaped at once, and the shell log says
    how it ended; nothing starts it again."""
    ensure_venv(args.project_root)
    with Case(args) as case:
        overlay = case.overlay()
        wid = find_window("Brindlemar")
        backend = started_backend(args, overlay)
        os.kill(backend, signal.SIGKILL)
        line = f"[overlay-shell] the backend (pid {backend}) ended: signal 9 (SIGKILL)\n"
        until("the backend's end in the shell log", lambda: line in case.log(), seen=case.log)
        until(f"backend {backend} reaped", lambda: state_of(backend) is None,
              seen=lambda: state_of(backend))
        check(case.log().count("the backend (pid") == 1, f"logged more than once: {case.log()!r}")
        check(not backends_of(overlay.pid), "a backend was started again")
        close_window(wid)
        code = overlay.wait()
        check(code == 0, f"exit code {code}: {overlay.lines}")


def case_x11_beside_wayland(args):
    """With both DISPLAY and WAYLAND_DISPLAY set, the window is an X11 window kept above, and
    the Wayland display is never tried; a GDK_BACKEND of the user's own is followed (GTK then
    tries Wayland first, and comes to X11 only because nothing answers there)."""
    listener = JunkListener()  # no backend needed: the window opens on whatever serves the port
    wayland = FakeWaylandSocket("brindlemar-e2e-wayland")
    with Case(args, port=listener.port) as case:
        case.own(listener)
        case.own(wayland)
        case.env["WAYLAND_DISPLAY"] = wayland.path.name
        for backend_choice, tries_wayland in ((None, False), ("wayland,x11", True)):
            log(f"--- GDK_BACKEND={backend_choice}")
            case.env.pop("GDK_BACKEND", None)
            if backend_choice:
                case.env["GDK_BACKEND"] = backend_choice
            overlay = case.overlay()
            wid = find_window("Brindlemar")
            check_overlay_window(wid)
            # The shell's own toolkit is what chooses the display; WebKit's helper processes,
            # which inherit the environment, may try the name on their own.
            tried = any(pid == overlay.pid for pid, _ in wayland.peers)
            check(tried == tries_wayland, f"GDK_BACKEND={backend_choice}: the Wayland display "
                  f"was {'tried' if tried else 'not tried'} by the shell (pid {overlay.pid}); "
                  f"connections: {wayland.peers}")
            close_window(wid)
            code = overlay.wait()
            check(code == 0, f"exit code {code}: {overlay.lines}")
        check("Wayland" not in case.log(), f"the log: {case.log()!r}")


def case_downloads(args):
    """Downloads that the page starts: refused from another origin with the line on standard
    error, allowed from the overlay port."""
    downloads = pathlib.Path(os.environ["HOME"]) / "Downloads"
    downloads.mkdir(parents=True, exist_ok=True)
    (pathlib.Path(os.environ["XDG_CONFIG_HOME"]) / "user-dirs.dirs").write_text(
        f'XDG_DOWNLOAD_DIR="{downloads}"\n')
    payload = b"from the overlay port\n" * 32
    other = Site({"/other.txt": ("text/plain", {"Content-Disposition": "attachment"},
                                 b"must not be saved\n")})
    health = json.dumps({"build": {"edition": SHELL_EDITION,
                                   "version": args.shell_version}}).encode()
    # Each download loads in a frame of its own, so that neither navigation cancels the other.
    page = f"""<!doctype html><html><body style="background: transparent">
<iframe src="/same.txt"></iframe><iframe src="{other.url('/other.txt')}"></iframe>
</body></html>""".encode()
    site = Site({"/health": ("application/json", {}, health),
                 "/overlay": ("text/html", {}, page),
                 "/same.txt": ("text/plain", {"Content-Disposition": "attachment"}, payload)})
    with Case(args, port=site.port) as case:
        case.own(other)
        case.own(site)
        overlay = case.overlay()
        find_window("Brindlemar")
        blocked = f"Brindlemar: blocked download from unexpected origin: {other.url('/other.txt')}"
        overlay.expect(re.escape(blocked))
        saved = downloads / "same.txt"
        until("the allowed download saved",
              lambda: saved.is_file() and saved.read_bytes() == payload,
              seen=lambda: f"{list(downloads.iterdir())}; {overlay.lines}")
        check(not any(p.name.startswith("other") for p in downloads.iterdir()),
              f"the refused download was saved: {list(downloads.iterdir())}")
        check("/health" in site.requested and "/other.txt" in other.requested,
              f"requests: {site.requested}, {other.requested}")
        check(not backends_of(overlay.pid), "a backend was started")
        close_window(find_window("Brindlemar"))
        code = overlay.wait()
        check(code == 0, f"exit code {code}: {overlay.lines}")
        no_backend_output(overlay.lines)
        check(not any(line.startswith("Brindlemar: blocked download") and "/same.txt" in line
                      for line in overlay.lines), f"the allowed download was refused: "
              f"{overlay.lines}")


# --- What a user sees on a desktop --------------------------------------------------------------

def granted_port_free():
    """The page resizes its window only on a port the grants name; these cases take one."""
    try:
        with socket.socket() as probe:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            probe.bind(("127.0.0.1", GRANTED_PORT))
    except OSError as error:
        raise PortTaken(f"port {GRANTED_PORT} is taken") from error


def press_at(wid, x, y):
    """A press and release of the first button at (x, y) of the window, as a hand makes them."""
    g = window_geometry(wid)
    call("xdotool", "mousemove", "--sync", str(g["Absolute upper-left X"] + x),
         str(g["Absolute upper-left Y"] + y), "mousedown", "1", "sleep", "0.1", "mouseup", "1")


def pointer_away():
    """The pointer where it hovers over nothing of the window's, so that no hover shows."""
    call("xdotool", "mousemove", "0", "0")


def view_body(wid):
    """The open view's pixels below its title bar (which shows the keyboard focus), row by row,
    as the screen shows them over the root colour."""
    g = window_geometry(wid)
    width, _, rgb = screenshot()
    x0, y0 = g["Absolute upper-left X"], g["Absolute upper-left Y"] + 40
    rows = range(y0, g["Absolute upper-left Y"] + g["Height"])
    return b"".join(rgb[(y * width + x0) * 3:(y * width + x0 + g["Width"]) * 3] for y in rows)


def settled_body(wid, what):
    """The view's body once two screenshots a second apart agree: whatever was moving has
    stopped."""
    last = [None]

    def same():
        body = view_body(wid)
        agreed = body == last[0]
        last[0] = body
        return agreed and body
    return until(f"the view settled {what}", same, interval=SCREENSHOT_INTERVAL,
                 seen=lambda: "pixels still changing")


def difference(a, b):
    """How far two views' pixels lie apart: the mean difference of a channel (of 255), and the
    share of pixels that differ by more than a shade in some channel."""
    diffs = [abs(x - y) for x, y in zip(a, b)]
    pixels = [max(diffs[i:i + 3]) for i in range(0, len(diffs), 3)]
    return sum(diffs) / len(diffs), sum(d > 24 for d in pixels) / len(pixels)


def check_same_view(after, fresh, what, artifacts):
    mean, share = difference(after, fresh)
    log(f"{what}: mean difference {mean:.2f}, {share:.2%} of the pixels differ")
    if mean > 0.5 or share > 0.002:
        if artifacts:
            subprocess.run(["import", "-window", "root", f"{artifacts}/{what}.png"])
        raise Failure(f"{what}, the view differs from a fresh open of the same state: mean "
                      f"difference {mean:.2f} of 255, {share:.2%} of its pixels")


def case_painting(args):
    """Each frame of the transparent window starts from cleared pixels: after the first-run
    hint, the Settings panel and the exit confirmation close, the view shows exactly what a
    fresh open of the same state shows, nothing of them left behind it."""
    ensure_venv(args.project_root)
    granted_port_free()
    artifacts = os.environ.get("BRINDLEMAR_E2E_ARTIFACTS")
    with Case(args, port=GRANTED_PORT) as case:
        overlay = case.overlay()
        wid = find_window("Brindlemar")
        # The backend it started shares its standard error and logs each request there.
        overlay.expect(r'.*"GET /static/play-core\.js.*')

        def fresh_open():
            press_at(wid, 198, 17)  # the active view's button folds the page into its icon
            wait_size(wid, 88, 88)
            open_from_icon(wid)
            view_drawn(wid)
            pointer_away()
            return settled_body(wid, "after a fresh open")

        # The first open shows the hint beside the title bar.
        open_from_icon(wid)
        view_drawn(wid)
        pointer_away()
        with_hint = settled_body(wid, "with the hint")
        press_at(wid, 181, 137)  # "Got it"
        pointer_away()
        after_hint = settled_body(wid, "after the hint")
        check(difference(with_hint, after_hint)[1] > 0.05, "the hint did not show or go")
        fresh = fresh_open()
        check_same_view(after_hint, fresh, "after the hint", artifacts)

        press_at(wid, 226, 17)  # Settings
        until("the Settings panel", lambda: difference(view_body(wid), fresh)[1] > 0.05,
              interval=SCREENSHOT_INTERVAL)
        call("xdotool", "key", "--clearmodifiers", "Escape")
        pointer_away()
        check_same_view(settled_body(wid, "after Settings"), fresh, "after Settings", artifacts)

        press_at(wid, 282, 17)  # the exit button asks first
        until("the exit confirmation", lambda: difference(view_body(wid), fresh)[1] > 0.05,
              interval=SCREENSHOT_INTERVAL)
        press_at(wid, 71, 143)  # "Cancel"
        pointer_away()
        check_same_view(settled_body(wid, "after the exit confirmation"), fresh,
                        "after the exit confirmation", artifacts)
        check(overlay.proc.poll() is None, "the confirmation's Cancel ended the program")

        close_window(wid)
        code = overlay.wait()
        check(code == 0, f"exit code {code}: {overlay.lines}")


def monitors(args, *command):
    return call(args.monitors, *command)


def place(wid, x, y):
    """Moves the window as the window manager moves it for a user who drags it there."""
    call("xdotool", "windowmove", "--sync", wid, str(x), str(y))
    return until(f"the window at {x}, {y}", lambda: (g := window_geometry(wid))
                 .get("Absolute upper-left X") == x and g["Absolute upper-left Y"] == y and g,
                 seen=lambda: window_geometry(wid))


def case_monitors(args):
    """The window stays where a screen shows it: when the monitor part it is on goes (the right
    of two monitors unplugged), or a resolution is lowered, it moves into what is left, keeping
    its size; a change that leaves it on screen does not move it."""
    listener = JunkListener()  # the window's place matters here, not its page
    with Case(args, port=listener.port) as case:
        case.own(listener)
        # The display's one monitor, laid out by the test: 1280 × 800, both halves of it as two
        # side-by-side monitors of 640 would be, which the virtual display cannot offer.
        monitors(args, "set", "desk", "1280x800+0+0", "screen")
        overlay = case.overlay()
        wid = find_window("Brindlemar")
        check_overlay_window(wid)
        place(wid, 1000, 500)

        monitors(args, "set", "desk", "640x800+0+0", "screen")  # the right half unplugged
        moved = until("the window inside the left half", lambda: (g := window_geometry(wid))
                      ["Absolute upper-left X"] + g["Width"] <= 640 and g,
                      seen=lambda: window_geometry(wid))
        check((moved["Absolute upper-left X"], moved["Absolute upper-left Y"]) == (552, 500)
              and (moved["Width"], moved["Height"]) == (88, 88),
              f"not moved the shortest way, or not at its size: {moved}")

        monitors(args, "set", "desk", "640x400+0+0", "screen")  # a lower resolution
        until("the window inside 640 × 400", lambda: (g := window_geometry(wid))
              ["Absolute upper-left Y"] + g["Height"] <= 400
              and g["Absolute upper-left X"] == 552 and g, seen=lambda: window_geometry(wid))

        place(wid, 100, 100)
        monitors(args, "set", "desk", "1280x800+0+0", "screen")  # back: it is inside anyway
        stays("a window on screen is left where it is", lambda: (
            g := window_geometry(wid))["Absolute upper-left X"] != 100
            or g["Absolute upper-left Y"] != 100 and g)

        close_window(wid)
        code = overlay.wait()
        check(code == 0, f"exit code {code}: {overlay.lines}")


def expect_one_failure_line(case, overlay, reason):
    """The line that says the page did not load, its reason matching the regular expression
    `reason`: once on standard error and once in the log."""
    address = f"http://127.0.0.1:{case.port}/overlay"
    found = overlay.expect(re.escape(f"the overlay page {address} did not load: ") + reason)
    log(f"the shell said: {found.group(0)}")
    # The log takes no lock: a line the update task writes at the same moment may interleave
    # with this one's prefix, never with its message, which goes out in one write.
    until("the line in the log", lambda: found.group(0) in case.log(), seen=case.log)
    stays("the line is written once", lambda: (
        sum(l.startswith("the overlay page") for l in overlay.lines) > 1
        or case.log().count("did not load") > 1) and (overlay.lines, case.log()))
    return found.group(0)


def case_page_fails(args):
    """A page that does not load says so on standard error and in the log, once: another
    program on the port that answers 404, and no backend at all."""
    site = Site({})  # answers 404 to every path
    with Case(args, port=site.port) as case:
        case.own(site)
        overlay = case.overlay()
        wid = find_window("Brindlemar")
        expect_one_failure_line(case, overlay, re.escape("HTTP 404"))
        check_overlay_window(wid)  # the window stays, showing what the port serves
        close_window(wid)
        code = overlay.wait()
        check(code == 0, f"exit code {code}: {overlay.lines}")

    with Case(args) as case:
        # Nothing on the port, and a backend the system refuses to start.
        overlay = case.overlay(packaged_copy_with_broken_backend(case, args))
        overlay.expect(r"failed to start backend: .+")
        wid = find_window("Brindlemar")
        line = expect_one_failure_line(case, overlay, ".+")
        check("127.0.0.1" in line or "onnect" in line, f"the reason: {line}")
        close_window(wid)
        code = overlay.wait()
        check(code == 0, f"exit code {code}: {overlay.lines}")


CASES = {
    "cold-start": case_cold_start,
    "other-edition": case_other_edition,
    "other-version": case_other_version,
    "same-running": case_same_running,
    "non-http": case_non_http,
    "no-venv": case_no_venv,
    "downloads": case_downloads,
    "closed-streams": case_closed_streams,
    "signals": case_signals,
    "backend-dies": case_backend_dies,
    "x11-beside-wayland": case_x11_beside_wayland,
    "painting": case_painting,
    "monitors": case_monitors,
    "page-fails": case_page_fails,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--overlay", type=pathlib.Path)
    parser.add_argument("--root-colour")
    parser.add_argument("--monitors")
    parser.add_argument("--project-root", type=pathlib.Path, required=True)
    parser.add_argument("--shell-version")
    parser.add_argument("case", choices=sorted([*CASES, "venv"]))
    args = parser.parse_args()
    args.project_root = args.project_root.resolve()
    if args.case == "venv":
        ensure_venv(args.project_root)
        return 0
    if not (args.overlay and args.root_colour and args.shell_version):
        parser.error("--overlay, --root-colour and --shell-version are needed")
    become_subreaper()
    return run_case(args.case, lambda: CASES[args.case](args),
                    ("xdotool", "wmctrl", "xprop", "xwininfo", "import"),
                    skip=(PortTaken, f"port {GRANTED_PORT} is taken"))


if __name__ == "__main__":
    sys.exit(main())
