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
import os
import pathlib
import queue
import re
import shutil
import subprocess
import sys
import threading
import time

WAIT = 20.0  # seconds any one wait may take
ROOT_COLOUR = (0, 0, 255)
SQUARE_COLOUR = (255, 0, 0)


class Failure(Exception):
    pass


def until(what, check, timeout=WAIT, interval=0.1):
    """Retries `check` until it gives a true value, and returns that value."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(interval)


def run(*command):
    done = subprocess.run(command, capture_output=True, text=True)
    return done.stdout if done.returncode == 0 else None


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

    def expect(self, pattern, timeout=WAIT, after=0):
        """Waits for a line matching `pattern` (a regular expression), among the lines from
        index `after` on, and returns its match."""
        for line in self.lines[after:]:
            if m := re.fullmatch(pattern, line):
                return m
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self._incoming.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise Failure(f"no line like {pattern!r}; got {self.lines}")
            if line is None:
                raise Failure(f"probe ended without a line like {pattern!r}; got {self.lines}")
            self.lines.append(line)
            if m := re.fullmatch(pattern, line):
                return m

    def wait(self, timeout=WAIT):
        """Waits for the probe to end, with everything it printed in `lines`; its exit code."""
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"probe still running; printed {self.lines}")
        while (line := self._incoming.get(timeout=WAIT)) is not None:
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


def find_window(title):
    """The id of the one visible window titled exactly `title`."""
    def search():
        out = run("xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(title)}$")
        ids = out.split() if out else []
        return ids[0] if len(ids) == 1 else None
    return until(f"a window titled {title!r}", search)


def window_geometry(wid):
    out = run("xwininfo", "-id", wid) or ""
    fields = dict(re.findall(r"^\s*(Absolute upper-left X|Absolute upper-left Y|Width|Height):\s+(-?\d+)",
                             out, re.M))
    return {name: int(value) for name, value in fields.items()}


def xprop(wid, *names):
    return run("xprop", "-id", wid, *names) or ""


def screenshot():
    """The root window as (width, height, rgb bytes)."""
    data = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"], capture_output=True,
                          check=True).stdout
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
    subprocess.run(["wmctrl", "-i", "-c", wid], check=True)


def check(condition, message):
    if not condition:
        raise Failure(message)


def check_overlay_window(wid):
    """Checks what the window manager sees of the overlay window: 88 × 88 and fixed at that,
    kept above, in the task bar, without decorations or a frame, with an icon. Returns its
    geometry."""
    geometry = until("the window at 88 × 88",
                     lambda: (g := window_geometry(wid)).get("Width") == 88
                     and g.get("Height") == 88 and g)
    state = until("the window kept above", lambda: (s := xprop(wid, "_NET_WM_STATE"))
                  and "_NET_WM_STATE_ABOVE" in s and s)
    check("_NET_WM_STATE_SKIP_TASKBAR" not in state, "the window left the task bar")
    check("_NET_WM_STATE_BELOW" not in state, "the window is kept below")

    motif = re.search(r"=\s*(.*)$", xprop(wid, "_MOTIF_WM_HINTS"))
    hints = [int(v, 16) for v in motif.group(1).split(",")] if motif else []
    check(len(hints) >= 3 and hints[0] & 0x2 and hints[2] == 0,
          f"decorations not turned off: {hints}")
    extents = until("the frame extents", lambda: re.search(
        r"=\s*(.*)$", xprop(wid, "_NET_FRAME_EXTENTS")))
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
    subprocess.run([args.root_colour, "#0000ff"], check=True)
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

        shot = until("the square drawn over the root colour", page_drawn)
        check(near(pixel(shot, x + 39, y + 20), SQUARE_COLOUR), "the square is not 40 wide")
        check(near(pixel(shot, x + 45, y + 20), ROOT_COLOUR), "right of the square is not clear")
        check(near(pixel(shot, x + 20, y + 45), ROOT_COLOUR), "below the square is not clear")
        if artifacts := os.environ.get("BRINDLEMAR_E2E_ARTIFACTS"):
            subprocess.run(["import", "-window", "root", f"{artifacts}/window.png"])

        before_move = len(probe.lines)
        subprocess.run(["xdotool", "windowmove", "--sync", wid, "300", "200"], check=True)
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
                subprocess.run(["xdotool", "key", "--clearmodifiers", *answer], check=True)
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
        probe.expect(re.escape(f"download requested {same} allow"))
        probe.expect(re.escape(f"download finished {same} ok"))
        probe.expect(re.escape(f"download requested {elsewhere} refuse"))
        saved = downloads / "same.bin"
        check(saved.is_file() and saved.read_bytes() == payload,
              f"the allowed download is not on disk: {list(downloads.iterdir())}")
        # A refused download is cancelled before it gets a destination; give a stray write a
        # moment to show before looking for it.
        time.sleep(1.0)
        session = pathlib.Path(os.environ.get("BRINDLEMAR_E2E_SESSION", os.environ["HOME"]))
        strays = [p for p in session.rglob("*other*") if p.is_file()]
        check(not strays, f"the refused download reached the disk: {strays}")
        check(not any(line.startswith(f"download finished {elsewhere}") for line in probe.lines),
              "a refused download was reported as finished")
        close_window(find_window("Brindlemar"))
        check(probe.wait() == 0, f"exit code is not 0: {probe.lines}")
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
        subprocess.run(["gdbus", "emit", "--session", "--object-path", "/ready", "--signal",
                        "com.canonical.Unity.LauncherEntry.Update", "'ready'", "@a{sv} {}"],
                       capture_output=True)
        time.sleep(0.1)
        while not lines.empty():
            seen.append(lines.get())
        return any("path=/ready" in line for line in seen)

    until("dbus-monitor listening", ready)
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
                        lambda: len(u := launcher_updates(lines, text)) >= 4 and u)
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
