#!/usr/bin/env python3
"""End-to-end checks of the self-update with the real program under Xvfb.

The program is brindlemar-overlay-update-e2e: the real program built with test settings, whose
downloads host is 127.0.0.1 on a fixed port and whose update key was made by the build. Each
case makes a test certificate authority, serves a signed update from that port over HTTPS
(tests/support/https_server.py), runs the program with the development backend on a port of its
own, and looks at what a user would see: the dialogs (found by title with xdotool, their text
read through the accessibility bus), the log, the backend's port, the opened URL, the installer
and the exit code.

    update_e2e.py --program PATH --key SECRET_KEY --port PORT CASE
    (CASE: auto, offer, failure)

Exits with 77 (skipped) when the fixed port is taken.
"""

import argparse
import base64
import errno
import json
import os
import pathlib
import re
import select
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from gtk_e2e import (WAIT, Failure, alive, call, check, close_window, descendants,  # noqa: E402
                     find_window, launcher_updates, log, monitor_launcher_signals, run, run_case,
                     stays, until)

NEW_VERSION = "0.6.0"
HTTPS_SERVER = pathlib.Path(__file__).resolve().parent.parent / "support" / "https_server.py"
# The system's interpreter carries the GObject bindings that read the accessibility bus.
ATSPI_PYTHON = "/usr/bin/python3"

# Prints, as JSON, the message dialogs of the application named argv[1]: for each, its labels'
# texts and its buttons' names.
ATSPI_DIALOGS = r"""
import json, sys
import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi

def walk(node, found):
    role = node.get_role_name()
    if role == "label":
        found["labels"].append(node.get_name())
    elif role == "push button":
        found["buttons"].append(node.get_name())
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            walk(child, found)

dialogs = []
desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    if app is None or app.get_name() != sys.argv[1]:
        continue
    for j in range(app.get_child_count()):
        window = app.get_child_at_index(j)
        if window is not None and window.get_role_name() == "alert":
            found = {"labels": [], "buttons": []}
            walk(window, found)
            dialogs.append(found)
print(json.dumps(dialogs))
"""


class PortTaken(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_in_use(port):
    with socket.socket() as s:
        s.settimeout(0.3)
        return s.connect_ex(("127.0.0.1", port)) == 0


def make_certificates(folder):
    """A certificate authority and a server certificate for 127.0.0.1 that it signed."""
    ca_key, ca = folder / "ca.key", folder / "ca.crt"
    key, csr, cert, ext = (folder / name for name in ("server.key", "server.csr", "server.crt",
                                                       "server.ext"))
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    quiet = {"check": True, "capture_output": True, "timeout": WAIT}
    subprocess.run(["openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2",
                    "-subj", "/CN=Brindlemar e2e authority", "-addext",
                    "basicConstraints=critical,CA:TRUE", "-addext",
                    "keyUsage=critical,keyCertSign,cRLSign"], **quiet)
    subprocess.run(["openssl", "req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"],
                   **quiet)
    ext.write_text("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                   "extendedKeyUsage=serverAuth\n")
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
                    "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext], **quiet)
    return ca, cert, key


class UpdateServer:
    """https_server.py on the fixed port, with the manifest of NEW_VERSION at the configured
    endpoint and, when given, the installer it names, signed with the build's key."""

    def __init__(self, folder, port, secret_key, installer=None, notes=None):
        self.folder, self.port = folder, port
        with socket.socket() as probe:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                probe.bind(("127.0.0.1", port))
            except OSError as error:
                if error.errno == errno.EADDRINUSE:
                    raise PortTaken() from error
                raise
        self.ca, cert, key = make_certificates(folder)
        signed = folder / "installer"
        signed.write_bytes(installer if installer is not None else b"never served")
        subprocess.run(["minisign", "-S", "-s", secret_key, "-m", signed, "-x",
                        f"{signed}.minisig", "-t", f"version:{NEW_VERSION}"], check=True,
                       capture_output=True, timeout=WAIT)
        manifest = {"version": NEW_VERSION, "url": self.url("/installer"),
                    "signature": base64.b64encode(pathlib.Path(f"{signed}.minisig")
                                                  .read_bytes()).decode()}
        if notes is not None:
            manifest["notes"] = notes
        routes = {"/updates/linux-x86_64/latest-qel.json": {"body": json.dumps(manifest)}}
        if installer is not None:
            routes["/installer"] = {"body_file": str(signed)}
        (folder / "routes.json").write_text(json.dumps(routes))
        self.log = folder / "requests.log"
        self.proc = subprocess.Popen(
            [sys.executable, HTTPS_SERVER, cert, key, folder / "routes.json", self.log, str(port)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        log("waiting for the HTTPS server")
        started, _, _ = select.select([self.proc.stdout], [], [], WAIT)
        line = self.proc.stdout.readline() if started else f"nothing within {WAIT:.0f} s"
        check(line == f"PORT {port}\n", f"the HTTPS server did not start on {port}: {line!r}")

    def url(self, path):
        return f"https://127.0.0.1:{self.port}{path}"

    def asked(self):
        if not self.log.exists():
            return []
        return [json.loads(line)["path"] for line in self.log.read_text().splitlines()
                if "accept" in json.loads(line)]

    def close(self):
        self.proc.stdin.close()
        self.proc.terminate()
        self.proc.wait()


class Overlay:
    """The program as a child, with a runtime folder, a backend port and an xdg-open of its
    own; `auto_update` is seeded into the backend's settings."""

    def __init__(self, program, folder, ca, auto_update):
        self.program = pathlib.Path(program)
        self.runtime = folder / "runtime"
        (self.runtime / "state").mkdir(parents=True)
        (self.runtime / "state" / "backend-settings.json").write_text(
            json.dumps({"auto_update": auto_update}))
        self.port = free_port()
        bin_dir = folder / "bin"
        bin_dir.mkdir()
        self.opened = folder / "opened.txt"
        opener = bin_dir / "xdg-open"
        opener.write_text(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{self.opened}"\n')
        opener.chmod(0o755)
        (folder / "tmp").mkdir()
        env = dict(os.environ, SSL_CERT_FILE=str(ca), BRINDLEMAR_RUNTIME_DIR=str(self.runtime),
                   BRINDLEMAR_OVERLAY_PORT=str(self.port), TMPDIR=str(folder / "tmp"),
                   PATH=f"{bin_dir}:{os.environ['PATH']}")
        env.pop("BRINDLEMAR_UPDATE_CHANNEL", None)
        env.pop("NO_AT_BRIDGE", None)  # the dialogs' texts are read through the bridge
        self.output = open(folder / "program-output.txt", "w")
        self.proc = subprocess.Popen([self.program], env=env, stdout=self.output,
                                     stderr=subprocess.STDOUT)

    def log(self):
        path = self.runtime / "state" / "overlay-shell.log"
        return path.read_text() if path.exists() else ""

    def update_log(self):
        """The update task's lines of the log, without set-up's (such as the one saying that the
        page's grants do not cover the test's port)."""
        return "".join(line for line in self.log().splitlines(keepends=True)
                       if line.startswith("[overlay-shell] update "))

    def wait_for_line(self, line):
        return until(f"the log line {line!r}",
                     lambda: f"[overlay-shell] {line}\n" in self.log(), seen=self.log)

    def wait(self):
        """The exit code, once the program and the helpers it started (the web engine's
        processes) have ended: they would otherwise still write into the session's folders."""
        helpers = set()

        def ended():
            helpers.update(descendants(self.proc.pid))
            return self.proc.poll() is not None

        until("the program to end", ended, interval=0.05,
              seen=lambda: f"still running; log: {self.log()!r}")
        until("the program's helpers ended", lambda: not alive(helpers),
              seen=lambda: f"still running: {alive(helpers)}")
        return self.proc.returncode

    def opened_urls(self):
        return self.opened.read_text().splitlines() if self.opened.exists() else []

    def finish(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.output.close()


def dialog_text(program, title):
    """Waits for the one dialog titled `title` and gives (window id, labels, buttons)."""
    def search():
        # --sync waits for the window; a window that goes away meanwhile (the dialog before)
        # can end the search early and empty-handed, so it is tried again.
        try:
            found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name",
                                    f"^{re.escape(title)}$"], capture_output=True, text=True,
                                   timeout=WAIT)
        except subprocess.TimeoutExpired:
            return None
        return found.stdout.split()

    ids = until(f"a dialog titled {title!r}", search,
                seen=lambda: run("wmctrl", "-l") or "no list from wmctrl")
    check(len(ids) == 1, f"not one dialog titled {title!r}: {ids}")
    wid = ids[0]

    def read():
        try:
            done = subprocess.run([ATSPI_PYTHON, "-c", ATSPI_DIALOGS, program.name],
                                  capture_output=True, text=True, timeout=WAIT)
        except subprocess.TimeoutExpired:
            return None
        if done.returncode != 0:
            raise Failure(f"cannot read the accessibility bus: {done.stderr}")
        dialogs = [d for d in json.loads(done.stdout) if any(d["labels"])]
        return len(dialogs) == 1 and dialogs[0]

    dialog = until(f"the text of the dialog {title!r}", read,
                   seen=lambda: run(ATSPI_PYTHON, "-c", ATSPI_DIALOGS, program.name))
    return wid, [label for label in dialog["labels"] if label], dialog["buttons"]


def press(wid, *keys):
    until("the dialog focused", lambda: run("xdotool", "windowactivate", "--sync", wid) is not None)
    call("xdotool", "key", "--clearmodifiers", *keys)


def offer_message(whats_new):
    return (f"Brindlemar Qel {NEW_VERSION} is available. You have 0.5.2.{whats_new}\n\n"
            "Brindlemar Qel will close, install the update and reopen by itself.")


def case_auto(args, folder):
    """auto_update on: no dialog; the download goes ahead, the backend is stopped and its port
    free before the installer starts, and the program ends with 0."""
    record = folder / "installer-record"
    installer = ("#!/bin/bash\n"
                 "if (exec 3<>/dev/tcp/127.0.0.1/$BRINDLEMAR_OVERLAY_PORT) 2>/dev/null; "
                 "then port=taken; else port=free; fi\n"
                 f"printf '%s\\n' \"$*\" \"$port\" > '{record}.part' && "
                 f"mv '{record}.part' '{record}'\n").encode()
    server = UpdateServer(folder / "site", args.port, args.key, installer=installer)
    overlay = Overlay(args.program, folder, server.ca, auto_update=True)
    try:
        check(overlay.wait() == 0, f"exit code is not 0; log: {overlay.log()!r}")
        until("the installer's record", record.exists,
              seen=lambda: f"{list(record.parent.iterdir())}; log: {overlay.log()!r}")
        check(record.read_text() == "/P /UPDATE\nfree\n",
              f"installer record: {record.read_text()!r}")
        check(overlay.update_log() == f"[overlay-shell] update {NEW_VERSION}: downloading "
              "(automatically)\n", f"log: {overlay.log()!r}")
        check(server.asked() == ["/updates/linux-x86_64/latest-qel.json", "/installer"],
              f"asked: {server.asked()}")
        check(not port_in_use(overlay.port), "the backend still listens")
        check(run("xdotool", "search", "--onlyvisible", "--name", "^Update Brindlemar Qel$")
              is None, "an offer was shown")
    finally:
        overlay.finish()
        server.close()


def case_offer(args, folder):
    """auto_update off: the offer with its texts; Escape answers "Not now", the task ends with
    its line and the overlay stays open."""
    server = UpdateServer(folder / "site", args.port, args.key, installer=None,
                          notes="\n  Faster start.\n\nFewer crashes.\n")
    overlay = Overlay(args.program, folder, server.ca, auto_update=False)
    try:
        wid, labels, buttons = dialog_text(overlay.program, "Update Brindlemar Qel")
        check(labels == [offer_message("\n\nWhat's new:\nFaster start.\n\nFewer crashes.")],
              f"offer text: {labels}")
        check(buttons == ["Update now", "Always update automatically", "Not now"],
              f"offer buttons: {buttons}")
        press(wid, "Escape")
        overlay.wait_for_line(f"update {NEW_VERSION} offered; user chose not now")
        stays("the program keeps running",
              lambda: overlay.proc.poll() is not None and f"exit code {overlay.proc.poll()}")
        check(port_in_use(overlay.port), "the backend stopped")
        check(server.asked() == ["/updates/linux-x86_64/latest-qel.json"],
              f"asked: {server.asked()}")
        close_window(find_window("Brindlemar"))
        check(overlay.wait() == 0, f"exit code is not 0; log: {overlay.log()!r}")
        until("the backend's port free", lambda: not port_in_use(overlay.port),
              seen=lambda: f"port {overlay.port} still taken")
    finally:
        overlay.finish()
        server.close()


def case_failure(args, folder):
    """A download answered with 404: the progress is cleared, the failure dialog shows, and its
    "Open downloads page" hands the downloads page to xdg-open."""
    failure = "the download failed (`Download request failed with status: 404 Not Found`)"
    server = UpdateServer(folder / "site", args.port, args.key, installer=None)
    monitor, lines = monitor_launcher_signals()
    overlay = Overlay(args.program, folder, server.ca, auto_update=False)
    try:
        wid, labels, _ = dialog_text(overlay.program, "Update Brindlemar Qel")
        check(labels == [offer_message("")], f"offer text: {labels}")
        press(wid, "Return")  # the first button, "Update now"

        wid, labels, buttons = dialog_text(overlay.program, "Brindlemar Qel update didn't install")
        check(labels == [f"Brindlemar Qel couldn't update to {NEW_VERSION}: {failure}.\n\n"
                         "Nothing has changed: you are still on 0.5.2. You can install the new "
                         f"version yourself from 127.0.0.1:{args.port}."],
              f"failure text: {labels}")
        check(buttons == ["Open downloads page", "Close"], f"failure buttons: {buttons}")
        check(overlay.update_log() == f"[overlay-shell] update {NEW_VERSION}: downloading "
              f"(user chose to update)\n[overlay-shell] update {NEW_VERSION}: {failure}\n",
              f"log: {overlay.log()!r}")
        app = "application://brindlemar-overlay.desktop"
        text = []
        updates = until("two launcher updates",
                        lambda: len(u := launcher_updates(lines, text)) >= 2 and u,
                        seen=lambda: launcher_updates(lines, text))
        check(updates == [(app, 0.0, True), (app, 0.0, False)],
              f"launcher updates: {updates}")

        press(wid, "Return")  # the first button, "Open downloads page"
        until("xdg-open called", overlay.opened_urls)
        stays("xdg-open is called only once",
              lambda: len(overlay.opened_urls()) > 1 and overlay.opened_urls())
        check(overlay.opened_urls() == [f"https://127.0.0.1:{args.port}/"],
              f"opened: {overlay.opened_urls()}")
        check(overlay.proc.poll() is None, "the program ended")
        close_window(find_window("Brindlemar"))
        check(overlay.wait() == 0, f"exit code is not 0; log: {overlay.log()!r}")
    finally:
        overlay.finish()
        monitor.kill()
        monitor.wait()
        server.close()


CASES = {"auto": case_auto, "offer": case_offer, "failure": case_failure}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    session = os.environ.get("BRINDLEMAR_E2E_SESSION")

    def in_a_folder():
        with tempfile.TemporaryDirectory(dir=session) as folder:
            (pathlib.Path(folder) / "site").mkdir()
            CASES[args.case](args, pathlib.Path(folder))

    return run_case(args.case, in_a_folder,
                    ("xdotool", "wmctrl", "openssl", "minisign", "dbus-monitor", ATSPI_PYTHON),
                    (PortTaken, f"port {args.port} on 127.0.0.1 is taken; the test build's "
                     "downloads host names it"))


if __name__ == "__main__":
    sys.exit(main())
