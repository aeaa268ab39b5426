#!/usr/bin/env python3
"""End-to-end checks of the GTK shell through brindlemar_gtk_probe.

Runs on the display, window manager, compositor and session bus that run-under-xvfb.sh sets
up, and looks at the result from outside as a user's desktop would: xdotool and wmctrl find,
answer and close windows, xwininfo and xprop read their geometry and state, and screenshots
show their pixels.

    gtk_e2e.py --probe PATH --root-colour PATH CASE
    (CASE: window, dialogs, downloads, progress, loop)
"""

import argparse
import http.server
import math
import os
import pathlib
import queue
import re
import shutil
import subprocess
import sys
import threading
import time

ROOT_COLOUR = (0, 0, 255)
SQUARE_COLOUR = (255, 0, 0)


class Failure(Exception):
    pass


def time_scale():
    """BRINDLEMAR_TEST_TIME_SCALE: how much longer than usual every wait may take (default 1);
    a slow or busy machine raises it."""
    text = os.environ.get("BRINDLEMAR_TEST_TIME_SCALE", "").strip() or "1"
    try:
        scale = float(text)
    except ValueError:
        scale = math.nan
    if not (math.isfinite(scale) and scale > 0):
        sys.exit(f"BRINDLEMAR_TEST_TIME_SCALE must be a positive number, not {text!r}")
    return scale


def scaled(seconds):
    return seconds * time_scale()


# The bound of any one wait for a condition: what a busy two-core machine needs, several times
# over, so that reaching it means the condition is not coming.
WAIT = scaled(60.0)
# How long something that must not happen is given to show before it is taken not to.
SETTLE = scaled(1.5)
# Between two screenshots: each costs ImageMagick a few tenths of a second of processor time,
# which a busy machine would otherwise take from the drawing being waited for.
SCREENSHOT_INTERVAL = 1.0
STARTED = time.monotonic()


def log(text):
    """A line on standard error, which ctest shows when the case fails or is killed: each wait
    says what it waits for, so a killed case shows where it stood."""
    print(f"[{time.monotonic() - STARTED:6.1f} s] {text}", file=sys.stderr, flush=True)


def until(what, check, timeout=None, interval=0.1, seen=None):
    """Retries `check` until it gives a true value, and returns that value. On giving up, says
    what it waited for and what it saw: `seen()` when given, else the last value."""
    timeout = WAIT if timeout is None else timeout
    log(f"waiting for {what}")
    started = time.monotonic()
    deadline = started + timeout
    while True:
        value = check()
        if value:
            if time.monotonic() - started > 5:
                log(f"... {what} after {time.monotonic() - started:.1f} s")
            return value
        if time.monotonic() > deadline:
            saw = seen() if seen else repr(value)
            raise Failure(f"timed out after {timeout:.0f} s waiting for {what}; saw {saw}")
        time.sleep(interval)


def stays(what, violation, timeout=None, interval=0.1):
    """Watches for `timeout` (SETTLE) seconds that `violation()` gives nothing true: the way to
    look for something that must not happen. Fails with what it saw when it does."""
    timeout = SETTLE if timeout is None else timeout
    log(f"making sure that {what}")
    deadline = time.monotonic() + timeout
    while True:
        value = violation()
        if value:
            raise Failure(f"expected that {what}, but saw {value}")
        if time.monotonic() > deadline:
            return
        time.sleep(interval)


def run(*command, timeout=None):
    """The command's standard output, or None when it fails or does not end within the bound
    (an X tool waiting with --sync for something that does not come)."""
    try:
        done = subprocess.run(command, capture_output=True, text=True,
                              timeout=WAIT if timeout is None else timeout)
    except subprocess.TimeoutExpired:
        return None
    return done.stdout if done.returncode == 0 else None


def call(*command):
    """Runs a command that must succeed, within the bound."""
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=WAIT)
    except subprocess.TimeoutExpired:
        raise Failure(f"{' '.join(map(str, command))} still running after {WAIT:.0f} s")
    if done.returncode != 0:
        raise Failure(f"{' '.join(map(str, command))} failed ({done.returncode}): "
                      f"{done.stderr.strip()}")
    return done.stdout


def descendants(pid):
    """The ids of the processes below `pid`."""
    children = {}
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        parent = int(stat[stat.rfind(")") + 2:].split()[1])
        children.setdefault(parent, []).append(int(entry.name))
    found, todo = set(), [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            if child not in found:
                found.add(child)
                todo.append(child)
    return found


def alive(pids):
    return sorted(pid for pid in pids if pathlib.Path(f"/proc/{pid}").exists())


class Probe:
    """The probe program as a child, its standard output (and with `with_stderr` its standard
    error too) read line by line."""

    def __init__(self, path, *args, env=None, with_stderr=False):
        self.proc = subprocess.Popen([path, *args], stdout=subprocess.PIPE, text=True, env=env,
                                     stderr=subprocess.STDOUT if with_stderr else None)
        self.lines = []
        self._incoming = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self._incoming.put(line.rstrip("\n"))
        self._incoming.put(None)

    def expect(self, pattern, timeout=None, after=0, seen=None):
        """Waits for a line matching `pattern` (a regular expression), among the lines from
        index `after` on, and returns its match. `seen()` adds to what a failure reports."""
        for line in self.lines[after:]:
            if m := re.fullmatch(pattern, line):
                return m
        timeout = WAIT if timeout is None else timeout
        log(f"waiting for a line like {pattern!r}")
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self._incoming.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                extra = f"; {seen()}" if seen else ""
                raise Failure(f"no line like {pattern!r} within {timeout:.0f} s; "
                              f"got {self.lines}{extra}")
            if line is None:
                self._incoming.put(None)
                raise Failure(f"probe ended without a line like {pattern!r}; got {self.lines}")
            self.lines.append(line)
            if m := re.fullmatch(pattern, line):
                return m

    def wait(self, timeout=None):
        """Waits for the probe to end, with everything it printed in `lines`; its exit code."""
        timeout = WAIT if timeout is None else timeout
        log("waiting for the probe to end")
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"probe still running after {timeout:.0f} s; printed {self.lines}")
        while True:
            try:
                line = self._incoming.get(timeout=WAIT)
            except queue.Empty:
                raise Failure(f"the probe ended but its output stayed open; got {self.lines}")
            if line is None:
                break
            self.lines.append(line)
        self._incoming.put(None)
        return code

    def finish(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class Site:
    """A tiny HTTP server on 127.0.0.1 with a free port: path -> (type, headers, body)."""

    def __init__(self, routes):
        self.routes = routes
        self.requested = []
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                site.requested.append(self.path)
                route = site.routes.get(self.path)
                if route is None:
                    self.send_error(404)
                    return
                content_type, headers, body = route
                self.send_response(200)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                for name, value in headers.items():
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def managed_windows():
    """The window manager's list of windows, for failure messages."""
    return run("wmctrl", "-l") or "no list from wmctrl"


def find_window(title):
    """The id of the one visible window titled exactly `title`."""
    def search():
        out = run("xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(title)}$")
        ids = out.split() if out else []
        return ids[0] if len(ids) == 1 else None
    return until(f"a window titled {title!r}", search, seen=managed_windows)


def window_geometry(wid):
    out = run("xwininfo", "-id", wid) or ""
    fields = dict(re.findall(r"^\s*(Absolute upper-left X|Absolute upper-left Y|Width|Height):\s+(-?\d+)",
                             out, re.M))
    return {name: int(value) for name, value in fields.items()}


def xprop(wid, *names):
    return run("xprop", "-id", wid, *names) or ""


def screenshot():
    """The root window as (width, height, rgb bytes)."""
    try:
        done = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"],
                              capture_output=True, timeout=WAIT)
    except subprocess.TimeoutExpired:
        raise Failure(f"no screenshot within {WAIT:.0f} s")
    if done.returncode != 0:
        raise Failure(f"no screenshot: {done.stderr.decode(errors='replace').strip()}")
    data = done.stdout
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    if not m or m.group(3) != b"255":
        raise Failure("the screenshot is not an 8-bit PPM")
    return int(m.group(1)), int(m.group(2)), data[m.end():]


def pixel(shot, x, y):
    width, _, rgb = shot
    at = (y * width + x) * 3
    return tuple(rgb[at:at + 3])


def near(colour, wanted, tolerance=40):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, wanted))


def close_window(wid):
    """Asks the window manager to close the window, as its close box would."""
    call("wmctrl", "-i", "-c", wid)


def check(condition, message):
    if not condition:
        raise Failure(message)


def check_overlay_window(wid):
    """Checks what the window manager sees of the overlay window: 88 × 88 and fixed at that,
    kept above, in the task bar, without decorations or a frame, with an icon. Returns its
    geometry."""
    geometry = until("the window at 88 × 88",
                     lambda: (g := window_geometry(wid)).get("Width") == 88
                     and g.get("Height") == 88 and g, seen=lambda: window_geometry(wid))
    state = until("the window kept above", lambda: (s := xprop(wid, "_NET_WM_STATE"))
                  and "_NET_WM_STATE_ABOVE" in s and s,
                  seen=lambda: xprop(wid, "_NET_WM_STATE"))
    check("_NET_WM_STATE_SKIP_TASKBAR" not in state, "the window left the task bar")
    check("_NET_WM_STATE_BELOW" not in state, "the window is kept below")

    motif = re.search(r"=\s*(.*)$", xprop(wid, "_MOTIF_WM_HINTS"))
    hints = [int(v, 16) for v in motif.group(1).split(",")] if motif else []
    check(len(hints) >= 3 and hints[0] & 0x2 and hints[2] == 0,
          f"decorations not turned off: {hints}")
    extents = until("the frame extents", lambda: re.search(
        r"=\s*(.*)$", xprop(wid, "_NET_FRAME_EXTENTS")),
                    seen=lambda: xprop(wid, "_NET_FRAME_EXTENTS"))
    check([int(v) for v in extents.group(1).split(",")] == [0, 0, 0, 0],
          f"the window has a frame: {extents.group(1)}")
    icon = re.search(r"Icon \((\d+) x (\d+)\)", xprop(wid, "_NET_WM_ICON"))
    check(icon and int(icon.group(1)) > 0 and icon.group(1) == icon.group(2),
          "the window carries no icon")
    normal = xprop(wid, "WM_NORMAL_HINTS")
    check("minimum size: 88 by 88" in normal and "maximum size: 88 by 88" in normal,
          f"the window can be resized: {normal}")
    return geometry


SKIPPED = 77  # the exit code CTest counts as a skipped test


def run_case(name, body, tools=(), skip=None):
    """The end of every end-to-end script: checks that its tools are there, runs the case and
    reports "ok", "FAIL" or, when `skip` is (an exception type, its reason) and `body` raises
    that exception, "SKIP". Gives the exit code."""
    for tool in tools:
        if shutil.which(tool) is None:
            print(f"missing tool: {tool}", file=sys.stderr)
            return 1
    skipped, reason = skip if skip else (None, "")
    started = time.monotonic()
    try:
        body()
    except Failure as failure:
        print(f"FAIL {name}: {failure}", file=sys.stderr)
        return 1
    except Exception as error:  # noqa: BLE001 - only the one the caller named is a skip
        if skipped is None or not isinstance(error, skipped):
            raise
        print(f"SKIP {name}: {reason}", file=sys.stderr)
        return SKIPPED
    print(f"ok {name} ({time.monotonic() - started:.1f} s)")
    return 0


OVERLAY_PAGE = b"""<!doctype html>
<html><head><style>
html, body { margin: 0; background: transparent; }
#square { position: absolute; left: 0; top: 0; width: 40px; height: 40px; background: #ff0000; }
</style></head><body><div id="square"></div></body></html>
"""


def case_window(args):
    """The overlay window: its title, size, flags and pixels, and closing it."""
    site = Site({"/overlay": ("text/html", {}, OVERLAY_PAGE)})
    call(args.root_colour, "#0000ff")
    probe = Probe(args.probe, "window", site.url("/overlay"))
    try:
        probe.expect("window ready")
        wid = find_window("Brindlemar")

        geometry = check_overlay_window(wid)

        x, y = geometry["Absolute upper-left X"], geometry["Absolute upper-left Y"]

        def page_drawn():
            shot = screenshot()
            inside, clear = pixel(shot, x + 10, y + 10), pixel(shot, x + 70, y + 70)
            return near(inside, SQUARE_COLOUR) and near(clear, ROOT_COLOUR) and shot

        shot = until("the square drawn over the root colour", page_drawn,
                     interval=SCREENSHOT_INTERVAL, seen=lambda: [pixel(s, x + 10, y + 10), pixel(s, x + 70, y + 70)]
                     if (s := screenshot()) else None)
        check(near(pixel(shot, x + 39, y + 20), SQUARE_COLOUR), "the square is not 40 wide")
        check(near(pixel(shot, x + 45, y + 20), ROOT_COLOUR), "right of the square is not clear")
        check(near(pixel(shot, x + 20, y + 45), ROOT_COLOUR), "below the square is not clear")
        if artifacts := os.environ.get("BRINDLEMAR_E2E_ARTIFACTS"):
            subprocess.run(["import", "-window", "root", f"{artifacts}/window.png"])

        before_move = len(probe.lines)
        call("xdotool", "windowmove", "--sync", wid, "300", "200")
        probe.expect("event overlay Moved", after=before_move)

        close_window(wid)
        check(probe.wait() == 0, f"exit code is not 0: {probe.lines}")
        probe.expect("exit 0")
        events = [line for line in probe.lines if line.startswith("event overlay ")]
        check("event overlay CloseRequested" in events and events[-1] == "event overlay Destroyed"
              and events.index("event overlay CloseRequested") < len(events) - 1,
              f"close events out of order: {events}")
    finally:
        probe.finish()
        site.close()


OFFER = "yes-no-cancel:Update now:Always update automatically:Not now"
FAILURE = "ok-cancel:Open downloads page:Close"
DIALOG_CASES = [
    # name, probe mode, buttons, how it is answered, line the probe prints
    ("blocking on the loop thread, Return chooses the first role", "dialog", OFFER,
     ["Return"], "answer Custom Update now"),
    ("Tab then Return chooses the second role", "dialog", OFFER,
     ["Tab", "Return"], "answer Custom Always update automatically"),
    ("Escape dismisses to the cancel role's label", "dialog", OFFER,
     ["Escape"], "answer Custom Not now"),
    ("the close box dismisses too", "dialog", OFFER, "close", "answer Custom Not now"),
    ("no buttons is a single OK", "dialog", "ok", ["Return"], "answer Ok"),
    ("a dismissed single OK answers Cancel", "dialog", "ok", ["Escape"], "answer Cancel"),
    ("blocking from another thread", "thread-dialog", FAILURE,
     ["Return"], "answer Custom Open downloads page"),
    ("blocking from another thread, dismissed", "thread-dialog", FAILURE,
     ["Escape"], "answer Custom Close"),
    ("with an answer handler, ok role", "callback-dialog", FAILURE, ["Return"], "chosen_ok true"),
    ("with an answer handler, dismissed", "callback-dialog", FAILURE,
     ["Escape"], "chosen_ok false"),
]


def case_dialogs(args):
    """Message dialogs found by their title and answered from the keyboard."""
    failures = []
    for number, (name, mode, buttons, answer, expected) in enumerate(DIALOG_CASES):
        title = f"Probe dialog {number}"
        probe = Probe(args.probe, mode, title, f"Question {number}?", buttons)
        try:
            wid = find_window(title)
            if answer == "close":
                close_window(wid)
            else:
                until("the dialog focused",
                      lambda: run("xdotool", "windowactivate", "--sync", wid) is not None)
                call("xdotool", "key", "--clearmodifiers", *answer)
            probe.expect(re.escape(expected))
            check(probe.wait() == 0, f"exit code is not 0: {probe.lines}")
        except Failure as failure:
            failures.append(f"{name}: {failure}")
        finally:
            probe.finish()
    check(not failures, "\n".join(failures))


def case_downloads(args):
    """A download from the page's own origin reaches the disk; one from elsewhere does not."""
    downloads = pathlib.Path(os.environ["HOME"]) / "Downloads"
    downloads.mkdir(parents=True, exist_ok=True)
    config = pathlib.Path(os.environ["XDG_CONFIG_HOME"])
    (config / "user-dirs.dirs").write_text(f'XDG_DOWNLOAD_DIR="{downloads}"\n')

    payload = b"same-origin bytes\n" * 64
    other = Site({"/other.txt": ("text/plain", {"Content-Disposition": "attachment"},
                                 b"must not be saved\n")})
    # The same-origin file is a type the view cannot show; the other one only asks to be saved.
    # Each loads in a frame of its own, so that neither navigation cancels the other.
    page = f"""<!doctype html><html><body>
<iframe src="/same.bin"></iframe><iframe src="{other.url('/other.txt')}"></iframe>
</body></html>""".encode()
    site = Site({"/page": ("text/html", {}, page),
                 "/same.bin": ("application/x-brindlemar-test", {}, payload)})
    probe = Probe(args.probe, "window", site.url("/page"))
    try:
        same, elsewhere = site.url("/same.bin"), other.url("/other.txt")
        # The page starts both downloads as it loads, while the window is still being mapped
        # and painted; on a busy machine that takes long, and no line is lost meanwhile.
        asked = lambda: f"the page's servers were asked for {site.requested} and {other.requested}"
        probe.expect(re.escape(f"download requested {same} allow"), seen=asked)
        probe.expect(re.escape(f"download finished {same} ok"), seen=asked)
        probe.expect(re.escape(f"download requested {elsewhere} refuse"), seen=asked)
        saved = downloads / "same.bin"
        check(saved.is_file() and saved.read_bytes() == payload,
              f"the allowed download is not on disk: {list(downloads.iterdir())}")
        # A refused download is cancelled before it gets a destination. Only the web engine's
        # processes could still write it: once they have ended with the probe, nothing can.
        helpers = descendants(probe.proc.pid)
        close_window(find_window("Brindlemar"))
        check(probe.wait() == 0, f"exit code is not 0: {probe.lines}")
        until("the web engine's processes ended", lambda: not alive(helpers),
              seen=lambda: f"still running: {alive(helpers)}")
        session = pathlib.Path(os.environ.get("BRINDLEMAR_E2E_SESSION", os.environ["HOME"]))
        strays = [p for p in session.rglob("*other*") if p.is_file()]
        check(not strays, f"the refused download reached the disk: {strays}")
        check(not any(line.startswith(f"download finished {elsewhere}") for line in probe.lines),
              "a refused download was reported as finished")
    finally:
        probe.finish()
        site.close()
        other.close()


def monitor_launcher_signals():
    """dbus-monitor on the session bus for launcher-entry signals, started and known to be
    listening (it has printed a signal sent for that purpose)."""
    monitor = subprocess.Popen(
        ["dbus-monitor", "--session", "type='signal',interface='com.canonical.Unity.LauncherEntry'"],
        stdout=subprocess.PIPE, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(l) for l in monitor.stdout], daemon=True).start()
    seen = []

    def ready():
        run("gdbus", "emit", "--session", "--object-path", "/ready", "--signal",
            "com.canonical.Unity.LauncherEntry.Update", "'ready'", "@a{sv} {}")
        time.sleep(0.1)
        while not lines.empty():
            seen.append(lines.get())
        return any("path=/ready" in line for line in seen)

    until("dbus-monitor listening", ready, seen=lambda: seen[-5:])
    return monitor, lines


def launcher_updates(lines, text_so_far):
    """The (progress, visible) pairs of the overlay's Update signals printed so far."""
    while not lines.empty():
        text_so_far.append(lines.get())
    blocks = "".join(text_so_far).split("signal time=")
    updates = []
    for block in blocks:
        if "path=/com/brindlemar/overlay/LauncherEntry" not in block or "member=Update" not in block:
            continue
        uri = re.search(r'string "(application://[^"]*)"', block)
        progress = re.search(r'string "progress"\s+variant\s+double (\S+)', block)
        visible = re.search(r'string "progress-visible"\s+variant\s+boolean (\w+)', block)
        if uri and progress and visible:
            updates.append((uri.group(1), round(float(progress.group(1)), 2),
                            visible.group(1) == "true"))
    return updates


def case_progress(args):
    """Task-bar progress from another thread reaches the session bus in order."""
    site = Site({"/overlay": ("text/html", {}, OVERLAY_PAGE)})
    monitor, lines = monitor_launcher_signals()
    probe = Probe(args.probe, "progress", site.url("/overlay"))
    try:
        probe.expect("progress sent")
        app = "application://brindlemar-overlay.desktop"
        wanted = [(app, 0.0, True), (app, 0.42, True), (app, 1.0, True), (app, 0.0, False)]
        text = []
        updates = until("four launcher updates",
                        lambda: len(u := launcher_updates(lines, text)) >= 4 and u,
                        seen=lambda: launcher_updates(lines, text))
        check(updates == wanted, f"launcher updates: {updates}")
        close_window(find_window("Brindlemar"))
        check(probe.wait() == 0, f"exit code is not 0: {probe.lines}")
    finally:
        probe.finish()
        monitor.kill()
        monitor.wait()
        site.close()


def case_loop(args):
    """The loop's own ends: an exit asked for in the setup hook, a window closed by the program,
    and a restart."""
    probe = Probe(args.probe, "exit", "7")
    try:
        check(probe.wait() == 7, f"exit asked in setup did not end the loop with 7: {probe.lines}")
        check(run("xdotool", "search", "--onlyvisible", "--name", "Brindlemar") is None,
              "a window showed")
    finally:
        probe.finish()

    # close() from another thread, through the loop, as page commands will do it.
    site = Site({"/overlay": ("text/html", {}, OVERLAY_PAGE)})
    probe = Probe(args.probe, "close", site.url("/overlay"))
    try:
        check(probe.wait() == 0, f"closing did not end with 0: {probe.lines}")
        events = [line for line in probe.lines if line.startswith("event overlay ")]
        check(events[-2:] == ["event overlay CloseRequested", "event overlay Destroyed"],
              f"close events: {events}")
    finally:
        probe.finish()
        site.close()

    probe = Probe(args.probe, "restart", "one", "two words")
    try:
        check(probe.wait() == 0, f"restart did not end with 0: {probe.lines}")
        runs = [line for line in probe.lines if line.startswith("run ")]
        args_text = f"|{args.probe}|restart|one|two words"
        check(runs == [f"run 1{args_text}", f"run 2{args_text}"], f"runs: {runs}")
    finally:
        probe.finish()


CASES = {
    "window": case_window,
    "dialogs": case_dialogs,
    "downloads": case_downloads,
    "progress": case_progress,
    "loop": case_loop,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--root-colour", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    return run_case(args.case, lambda: CASES[args.case](args),
                    ("xdotool", "wmctrl", "xprop", "xwininfo", "import", "dbus-monitor", "gdbus"))


if __name__ == "__main__":
    sys.exit(main())
