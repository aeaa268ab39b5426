#!/usr/bin/env python3
"""End-to-end checks of the page bridge through brindlemar_bridge_probe.

The probe runs the real GTK shell with the program's own application context, so the real
permission authority and global page scripts are in force. Test pages are served on
127.0.0.1:8421, one of the two loopback origins the capability grants; they call the shell
through window.__overlayShell and report what they got by POSTing JSON to /report. What the
shell does to the window is read from outside with xwininfo, and clicks and drags are real
pointer input from xdotool.

    bridge_e2e.py --probe PATH --web-site-host HOST CASE
    (CASE: commands, origins, frames, links, events, local, drag, overlay, health)

Exits with 77 (skipped) when port 8421 is taken.
"""

import argparse
import base64
import errno
import hashlib
import http.server
import json
import os
import pathlib
import queue
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from gtk_e2e import (SCREENSHOT_INTERVAL, SETTLE, WAIT, Failure, Probe, call,  # noqa: E402
                     check, find_window, log, pixel, run, run_case, scaled, screenshot, stays,
                     until, window_geometry)

GRANTED_PORT = 8421


class Port8421Taken(Exception):
    pass


class BridgeProbe(Probe):
    """The probe with its standard input open for "emit" lines."""

    def __init__(self, path, *args, env=None):
        self.proc = subprocess.Popen([path, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, env=env)
        self.lines = []
        self._incoming = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def emit(self, event, payload):
        after = len(self.lines)
        self.proc.stdin.write(f"emit {event} {json.dumps(payload)}\n")
        self.proc.stdin.flush()
        self.expect(re.escape(f"emitted {event}"), after=after)


class PageSite:
    """Test pages on 127.0.0.1 (port 8421 unless told otherwise): GET serves `pages`, POST
    /report collects the pages' JSON reports, and every path asked for is kept."""

    def __init__(self, pages, port=GRANTED_PORT):
        self.pages = pages
        self.requested = []
        self.reports = queue.Queue()
        self.seen = []
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                site.requested.append(self.path)
                page = site.pages.get(self.path.split("?")[0])
                if page is None:
                    self.send_error(404)
                    return
                content_type, body = page
                self._reply(200, content_type, body)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if self.path == "/report":
                    site.reports.put(json.loads(body))
                self._reply(204, "text/plain", b"")

            def _reply(self, status, content_type, body):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        try:
            self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        except OSError as error:
            if port == GRANTED_PORT and error.errno == errno.EADDRINUSE:
                raise Port8421Taken() from error
            raise
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path, host="127.0.0.1"):
        return f"http://{host}:{self.port}{path}"

    def report(self, name, timeout=None):
        """The value of the next report called `name` (earlier ones of other names are kept)."""
        for item in self.seen:
            if item["name"] == name:
                self.seen.remove(item)
                return item["value"]
        timeout = WAIT if timeout is None else timeout
        log(f"waiting for the page's report {name!r}")
        deadline = time.monotonic() + timeout
        while True:
            try:
                item = self.reports.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise Failure(f"no report {name!r} within {timeout:.0f} s; got {self.seen}; "
                              f"the page asked for {self.requested}")
            if item["name"] == name:
                return item["value"]
            self.seen.append(item)

    def no_report(self, name):
        """Fails when a report called `name` arrives within SETTLE seconds."""
        try:
            value = self.report(name, timeout=SETTLE)
        except Failure:
            return
        raise Failure(f"unexpected report {name!r}: {value}")

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# Shared by the test pages: report(name, value) and attempt(command, args) -> {ok, value|error}.
LIB_JS = b"""
function report(name, value) {
  return fetch('/report', { method: 'POST', body: JSON.stringify({ name: name, value: value }) });
}
async function attempt(command, args) {
  try {
    return { ok: true, value: await window.__overlayShell.invoke(command, args) };
  } catch (error) {
    return { ok: false, error: String(error && error.message || error) };
  }
}
function pause(ms) { return new Promise(function (done) { setTimeout(done, ms); }); }
"""


def html(body, script=""):
    return ("text/html; charset=utf-8", f"""<!doctype html><html><head><meta charset="utf-8">
<style>html, body {{ margin: 0; background: #203040; }}</style>
<script src="/lib.js"></script></head><body>{body}<script>{script}</script></body></html>
""".encode())


def pages(extra):
    return {"/lib.js": ("text/javascript", LIB_JS), **extra}


def wait_size(wid, width, height, timeout=None):
    return until(f"the window at {width} × {height}",
                 lambda: (g := window_geometry(wid)).get("Width") == width
                 and g.get("Height") == height and g, timeout=timeout,
                 seen=lambda: window_geometry(wid))


def wait_or_none(wait):
    """What `wait()` gives, or None where it gave up."""
    try:
        return wait()
    except Failure:
        return None


def finish(probe):
    """Closes the overlay window through the page-less path and checks the orderly end."""
    call("wmctrl", "-i", "-c", find_window("Brindlemar"))
    check(probe.wait() == 0, f"exit code is not 0: {probe.lines}")


# ---- commands ----

CALLS = [
    ["set_size", "plugin:window|set_size", {"width": 240, "height": 160}],
    ["scale_factor", "plugin:window|scale_factor", None],
    ["current_monitor", "plugin:window|current_monitor", None],
    ["available_monitors", "plugin:window|available_monitors", None],
    ["title", "plugin:window|title", None],
    ["is_always_on_top", "plugin:window|is_always_on_top", None],
    ["is_resizable", "plugin:window|is_resizable", None],
    ["get_all_windows", "plugin:window|get_all_windows", None],
    ["webviews", "plugin:webview|get_all_webviews", None],
    ["name", "plugin:app|name", None],
    ["version", "plugin:app|version", None],
    ["identifier", "plugin:app|identifier", None],
    ["toolkit_version", "plugin:app|toolkit_version", None],
    ["join", "plugin:path|join", {"paths": ["/a", "b", "../c"]}],
    ["bad_size", "plugin:window|set_size", {"width": -1, "height": 10}],
    ["huge_size", "plugin:window|set_size", {"width": 1e12, "height": 10}],
    ["menu", "plugin:menu|new", {}],
    ["hide", "plugin:window|hide", None],
    ["dialog", "plugin:dialog|message", {"message": "hello"}],
    ["check", "plugin:updater|check", None],
    ["exit", "plugin:app|exit", None],
    ["open_path", "plugin:opener|open_path", {"path": "/"}],
]

CALLS_JS = """
(async function () {
  const results = {};
  for (const [name, command, args] of CALLS) results[name] = await attempt(command, args);
  let deep = 0;
  for (let i = 0; i < 8000; ++i) deep = [deep];
  results.deep = await attempt('plugin:app|name', { nested: deep });
  results.large = await attempt('plugin:app|name', { text: 'x'.repeat(2 << 20) });
  // The window manager applies a new size a moment later.
  for (let i = 0; i < 50; ++i) {
    results.inner_size = await attempt('plugin:window|inner_size');
    if (!results.inner_size.ok || results.inner_size.value.width !== 88) break;
    await pause(100);
  }
  await report('results', results);
})();
"""


def commands_page():
    return html("", f"const CALLS = {json.dumps(CALLS)};\n{CALLS_JS}")


def case_commands(args):
    """The granted commands work on the real window; refused ones say so."""
    site = PageSite(pages({"/commands": commands_page()}))
    probe = BridgeProbe(args.probe, site.url("/commands"))
    try:
        probe.expect("window ready")
        got = site.report("results")
        wid = find_window("Brindlemar")
        wait_size(wid, 240, 160)

        def value(name):
            check(got[name]["ok"], f"{name} failed: {got[name]}")
            return got[name]["value"]

        check(value("set_size") is None, f"set_size: {got['set_size']}")
        check(value("inner_size") == {"type": "Physical", "width": 240, "height": 160},
              f"inner_size: {got['inner_size']}")
        check(value("scale_factor") == 1, f"scale_factor: {got['scale_factor']}")
        monitor = value("current_monitor")
        check(monitor["size"] == {"type": "Physical", "width": 1280, "height": 800}
              and monitor["scaleFactor"] == 1, f"current_monitor: {monitor}")
        check(value("available_monitors") == [monitor], f"monitors: {got['available_monitors']}")
        check(value("title") == "Brindlemar", f"title: {got['title']}")
        check(value("is_always_on_top") is True and value("is_resizable") is False,
              f"flags: {got['is_always_on_top']} {got['is_resizable']}")
        check(value("get_all_windows") == ["overlay"], f"windows: {got['get_all_windows']}")
        check(value("webviews") == [{"label": "overlay", "windowLabel": "overlay"}],
              f"webviews: {got['webviews']}")
        check([value(n) for n in ("name", "version", "identifier")]
              == ["Brindlemar Qel", "0.5.2", "com.brindlemar.qel"], "app name, version, identifier")
        check(re.fullmatch(r"\d+\.\d+\.\d+", value("toolkit_version")), "toolkit_version")
        check(value("join") == "/a/c", f"join: {got['join']}")

        errors = {name: got[name].get("error", "") for name in got if not got[name]["ok"]}
        check("greater than 0" in errors.get("bad_size", ""), f"bad_size: {got['bad_size']}")
        check(errors.get("huge_size") == "the argument `width` is out of range",
              f"huge_size: {got['huge_size']}")
        check(errors.get("deep") == "the call nests deeper than 64 levels", f"deep: {got['deep']}")
        check(errors.get("large") == "the call is larger than 1048576 bytes",
              f"large: {got['large']}")
        check("not available on this platform" in errors.get("menu", ""), f"menu: {got['menu']}")
        for name, key in [("hide", "plugin:window|hide"), ("dialog", "plugin:dialog|message"),
                          ("check", "plugin:updater|check"), ("exit", "plugin:app|exit"),
                          ("open_path", "plugin:opener|open_path")]:
            check(errors.get(name) == f"command {key} is not granted", f"{name}: {got[name]}")
        check(sorted(errors) == ["bad_size", "check", "deep", "dialog", "exit", "hide",
                                 "huge_size", "large", "menu", "open_path"],
              f"unexpected failures: {errors}")
        finish(probe)
    finally:
        probe.finish()
        site.close()


def case_origins(args):
    """The same page from "localhost" and from another port gets every command refused."""
    granted = PageSite(pages({"/commands": commands_page()}))
    other = PageSite(pages({"/commands": commands_page()}), port=0)
    try:
        for name, site, url in [("localhost", granted, granted.url("/commands", "localhost")),
                                ("another port", other, other.url("/commands"))]:
            probe = BridgeProbe(args.probe, url)
            try:
                probe.expect("window ready")
                got = site.report("results")
                allowed = [call for call, answer in got.items() if answer["ok"]]
                check(not allowed, f"{name}: allowed {allowed}")
                refusal = "command plugin:window|set_size is not granted to this window and page"
                check(got["set_size"]["error"] == refusal, f"{name}: {got['set_size']}")
                wait_size(find_window("Brindlemar"), 88, 88)
                finish(probe)
            finally:
                probe.finish()
    finally:
        granted.close()
        other.close()


# ---- frames ----

FRAME_JS = """
(async function () {
  const seen = {};
  seen.own = typeof window.__overlayShell;
  try { seen.parent = typeof parent.__overlayShell; } catch (error) { seen.parent = 'blocked'; }
  const mark = '__overlayShellBridge';
  parent.postMessage({ [mark]: 'call', id: 1, cmd: 'plugin:window|set_size',
                       args: { width: 300, height: 200 } }, '*');
  parent.postMessage({ [mark]: 'event', event: 'qz-test', payload: '"forged"' }, '*');
  await report('frame', seen);
  parent.postMessage('frame-done', '*');
})();
"""

TOP_JS = """
(async function () {
  const events = [];
  await window.__overlayShell.listen('qz-test', function (e) { events.push(e.payload); });
  await new Promise(function (done) {
    window.addEventListener('message', function (e) { if (e.data === 'frame-done') done(); });
  });
  await pause(1000);
  const size = await attempt('plugin:window|inner_size');
  await report('top', { size: size, events: events });
  await report('resized', await attempt('plugin:window|set_size', { width: 200, height: 150 }));
})();
"""


def case_frames(args):
    """A cross-origin frame gets no interface, cannot reach the parent's, and what it posts to
    the parent window neither reaches native code nor passes for an event."""
    site = PageSite(pages({
        "/top": html('<iframe src="http://localhost:8421/frame"></iframe>', TOP_JS),
        "/frame": html("", FRAME_JS),
    }))
    probe = BridgeProbe(args.probe, site.url("/top"))
    try:
        probe.expect("window ready")
        frame = site.report("frame")
        check(frame == {"own": "undefined", "parent": "blocked"}, f"frame saw {frame}")
        top = site.report("top")
        check(top["size"] == {"ok": True, "value": {"type": "Physical", "width": 88, "height": 88}},
              f"the frame's call reached the window: {top}")
        check(top["events"] == [], f"the frame's event reached the page: {top}")
        check(site.report("resized")["ok"], "the page's own call failed")
        wid = find_window("Brindlemar")
        try:
            wait_size(wid, 200, 150)
        except Failure:
            raise Failure(f"window at {window_geometry(wid)}")
        finish(probe)
    finally:
        probe.finish()
        site.close()


# ---- links ----

# Synthetic clicks, one per row: [name, href, target, event options, page prevents first].
# A page listener added after the shell's records whether the shell took the click (it
# prevented the default), then prevents it anyway so that nothing navigates.
LINK_CASES = [
    ["blank", "https://{site}/case-blank", "_blank", {}, False],
    ["ctrl", "https://{site}/case-ctrl", "", {"ctrlKey": True}, False],
    ["shift", "https://{site}/case-shift", "", {"shiftKey": True}, False],
    ["nested", "https://{site}/case-nested", "_blank", {}, False],
    ["mailto", "mailto:someone@example.com", "_blank", {}, False],
    ["tel", "tel:+15550100", "_blank", {}, False],
    ["plain", "https://{site}/case-plain", "", {}, False],
    ["meta", "https://{site}/case-meta", "_blank", {"metaKey": True}, False],
    ["alt", "https://{site}/case-alt", "_blank", {"altKey": True}, False],
    ["middle", "https://{site}/case-middle", "_blank", {"button": 1}, False],
    ["prevented", "https://{site}/case-prevented", "_blank", {}, True],
    ["ftp", "ftp://{site}/case-ftp", "_blank", {}, False],
    ["data", "data:text/plain,case-data", "_blank", {}, False],
    ["no-href", None, "_blank", {}, False],
]
TAKEN = {"blank", "ctrl", "shift", "nested", "mailto", "tel"}
OPENED = {"case-blank", "case-ctrl", "case-shift", "case-nested"}

LINKS_BODY = """
<a id="in" target="_blank" href="https://{site}/news"
   style="position:absolute; left:0; top:0; width:40px; height:40px; background:#0c0"></a>
<a id="out" target="_blank" href="https://example.com/"
   style="position:absolute; left:44px; top:0; width:40px; height:40px; background:#c00"></a>
<a id="follow" href="/followed"
   style="position:absolute; left:0; top:44px; width:88px; height:40px; background:#00c"></a>
<div id="cases" style="display:none"></div>
"""

LINKS_JS = """
(async function () {
  const box = document.getElementById('cases');
  const taken = {};
  let current = null;
  window.addEventListener('click', function (e) {
    if (current !== null) { taken[current] = e.defaultPrevented; e.preventDefault(); }
  });
  for (const [name, href, target, options, prevent] of CASES) {
    const link = document.createElement('a');
    if (href !== null) link.setAttribute('href', href);
    if (target) link.target = target;
    const inner = document.createElement('span');
    link.appendChild(inner);
    if (prevent) link.addEventListener('click', function (e) { e.preventDefault(); });
    box.appendChild(link);
    current = name;
    const init = Object.assign({ bubbles: true, cancelable: true, button: 0 }, options);
    (name === 'nested' ? inner : link).dispatchEvent(new MouseEvent('click', init));
    current = null;
  }
  await window.__overlayShell.listen('qz-ping', function () { report('pong', location.href); });
  await report('cases', taken);
})();
"""


def fake_opener(folder):
    """An xdg-open, first on PATH, that appends its arguments to a record, one call a line."""
    record = folder / "opened.txt"
    script = folder / "xdg-open"
    script.write_text(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{record}"\n')
    script.chmod(0o755)
    env = dict(os.environ, PATH=f"{folder}:{os.environ['PATH']}")
    return record, env


def opened(record):
    return record.read_text().splitlines() if record.exists() else []


def click_at(wid, x, y):
    g = window_geometry(wid)
    # Without --sync, which waits for a move and so stalls when the pointer is already there.
    call("xdotool", "mousemove", str(g["Absolute upper-left X"] + x),
         str(g["Absolute upper-left Y"] + y), "sleep", "0.1", "click", "1")


def drag(x, y, dx, dy, steps=40):
    """Presses at (x, y) and moves the pointer by (dx, dy) over about two seconds (times the
    time scale) before letting go. The press travels to the page and back as start_dragging,
    which takes a moment longer on a busy machine, so the move is spread out and only its later
    part may count. The pauses pace the pointer like a hand; they wait for nothing."""
    call("xdotool", "mousemove", "--sync", str(x), str(y), "mousedown", "1")
    time.sleep(scaled(0.3))
    for step in range(1, steps + 1):
        call("xdotool", "mousemove", str(x + dx * step // steps), str(y + dy * step // steps))
        time.sleep(scaled(0.05))
    call("xdotool", "mouseup", "1")


def case_links(args):
    """Link clicks: in scope to the browser, out of scope to nowhere, plain ones followed."""
    site_host = args.web_site_host
    cases = [[n, h.format(site=site_host) if h else None, t, o, p]
             for n, h, t, o, p in LINK_CASES]
    site = PageSite(pages({
        "/links": html(LINKS_BODY.format(site=site_host), f"const CASES = {json.dumps(cases)};\n"
                       + LINKS_JS),
        "/followed": html("followed"),
    }))
    with tempfile.TemporaryDirectory() as folder:
        record, env = fake_opener(pathlib.Path(folder))
        probe = BridgeProbe(args.probe, site.url("/links"), env=env)
        try:
            probe.expect("window ready")
            taken = site.report("cases")
            # The page's own handler prevents "prevented" first; the record shows the shell let it be.
            check({name for name, took in taken.items() if took} - {"prevented"} == TAKEN
                  and len(taken) == len(LINK_CASES), f"clicks taken: {taken}")
            until("the in-scope synthetic clicks opened",
                  lambda: {u.rsplit("/", 1)[-1] for u in opened(record)} >= OPENED,
                  seen=lambda: opened(record))
            stays("no other synthetic click opens anything",
                  lambda: ({u.rsplit("/", 1)[-1] for u in opened(record)} != OPENED
                           or len(opened(record)) != len(OPENED)) and opened(record))

            wid = find_window("Brindlemar")
            before = len(opened(record))
            click_at(wid, 20, 20)
            until("the site's link opened", lambda: len(opened(record)) > before,
                  seen=lambda: opened(record))
            check(opened(record)[before:] == [f"https://{site_host}/news"],
                  f"opened: {opened(record)}")
            probe.emit("qz-ping", None)
            check(site.report("pong") == site.url("/links"), "the view left its page")

            click_at(wid, 64, 20)
            stays("the out-of-scope link opens nothing",
                  lambda: len(opened(record)) != before + 1 and opened(record))
            probe.emit("qz-ping", None)
            check(site.report("pong") == site.url("/links"), "the view left its page")

            click_at(wid, 44, 64)
            until("the plain link followed", lambda: "/followed" in site.requested,
                  seen=lambda: site.requested)
            check(len(opened(record)) == before + 1, f"a plain link opened: {opened(record)}")
            finish(probe)
        finally:
            probe.finish()
            site.close()


# ---- events ----

EVENTS_JS = """
(async function () {
  const mark = '__overlayShellBridge';
  const seen = [];
  window.addEventListener('message', function (e) {
    if (e.data && e.data[mark] === 'event') seen.push(e.data.event);
  });
  const shell = window.__overlayShell;
  let stop = null;
  stop = await shell.listen('qz-app-update', async function (e) {
    await stop();
    await report('update', e);
  });
  await shell.listen('qz-other', function (e) { report('other', { payload: e.payload, seen: seen }); });
  await shell.listen('qz-self', function (e) { report('self', e.payload); });
  await shell.emit('qz-self', { from: 'page' });
  await report('listening', true);
})();
"""


def case_events(args):
    """Native events reach pages that listen, and only them; a page's own emit comes back."""
    site = PageSite(pages({"/events": html("", EVENTS_JS)}))
    probe = BridgeProbe(args.probe, site.url("/events"))
    try:
        probe.expect("window ready")
        site.report("listening")
        check(site.report("self") == {"from": "page"}, "the page's own emit did not come back")
        payload = {"message": None, "phase": "downloading", "version": "0.5.3"}
        probe.emit("qz-app-update", payload)
        update = site.report("update")
        check(update["event"] == "qz-app-update" and update["payload"] == payload,
              f"update event: {update}")
        # Nothing listens for these two any more or at all. The page reports from its listener
        # for the last one, before its own message listener sees that last event.
        probe.emit("qz-app-update", {"phase": "installing"})
        probe.emit("qz-nobody", 1)
        probe.emit("qz-other", "last")
        other = site.report("other")
        check(other == {"payload": "last", "seen": ["qz-self", "qz-app-update"]},
              f"events delivered: {other}")
        site.no_report("update")
        finish(probe)
    finally:
        probe.finish()
        site.close()


# ---- local ----

LOCAL_SCRIPT = """
  (async function () {
    await new Promise(function (done) { setTimeout(done, 300); });
    const shell = window.__overlayShell;
    let set;
    try { set = { ok: true, value: await shell.invoke('plugin:window|set_size', { width: 200, height: 120 }) }; }
    catch (error) { set = { ok: false, error: String(error.message) }; }
    await fetch('http://127.0.0.1:8421/report', { method: 'POST', mode: 'no-cors',
      body: JSON.stringify({ name: 'local', value: { href: location.href, set: set,
                                                     unhashed: window.unhashedRan === true } }) });
  })();
"""

LOCAL_PAGE = f"""<!doctype html><html><head><meta charset="utf-8"></head><body>
<script>{LOCAL_SCRIPT}</script>
<script>window.unhashedRan = true;</script>
</body></html>
"""


def case_local(args):
    """The shell's own scheme serves the embedded page with its policy and script hash, and the
    page is the local origin, which is granted commands."""
    site = PageSite(pages({}))
    digest = hashlib.sha256(LOCAL_SCRIPT.encode()).digest()
    script_hash = f"'sha256-{base64.b64encode(digest).decode()}'"
    with tempfile.TemporaryDirectory() as folder:
        page = pathlib.Path(folder) / "index.html"
        page.write_text(LOCAL_PAGE)
        probe = BridgeProbe(args.probe, "--local", str(page), script_hash)
        try:
            probe.expect("window ready")
            got = site.report("local")
            check(got["href"] == "brindlemar://localhost/", f"served at {got['href']}")
            check(got["set"] == {"ok": True, "value": None}, f"set_size: {got['set']}")
            check(got["unhashed"] is False, "a script without the hash ran")
            wait_size(find_window("Brindlemar"), 200, 120)
            finish(probe)
        finally:
            probe.finish()
            site.close()


# ---- drag ----

DRAG_BODY = """
<div data-overlay-drag style="position:absolute; left:0; top:0; width:88px; height:40px;
     background:#0a0"><span style="display:block; width:60px; height:30px"></span></div>
<div id="press" style="position:absolute; left:0; top:48px; width:88px; height:40px;
     background:#a00"></div>
"""

DRAG_JS = """
(async function () {
  const shell = window.__overlayShell;
  document.getElementById('press').addEventListener('click', function () { report('click', 1); });
  await shell.listen('qz-ignore', async function (e) {
    await shell.invoke('plugin:window|set_ignore_cursor_events', { value: e.payload });
    report('ignoring', e.payload);
  });
  await report('ready', true);
})();
"""


def case_drag(args):
    """A press in the drag region moves the window with the pointer; ignoring cursor events
    lets clicks through, and restoring them brings them back."""
    site = PageSite(pages({"/drag": html(DRAG_BODY, DRAG_JS)}))
    probe = BridgeProbe(args.probe, site.url("/drag"))
    try:
        probe.expect("window ready")
        site.report("ready")
        wid = find_window("Brindlemar")
        start = window_geometry(wid)
        drag(start["Absolute upper-left X"] + 20, start["Absolute upper-left Y"] + 15, 200, 150)
        moved = until("the window dragged", lambda: (g := window_geometry(wid))
                      ["Absolute upper-left X"] - start["Absolute upper-left X"] > 50 and g,
                      seen=lambda: f"{window_geometry(wid)}, from {start}")
        dx = moved["Absolute upper-left X"] - start["Absolute upper-left X"]
        dy = moved["Absolute upper-left Y"] - start["Absolute upper-left Y"]
        check(dx <= 210 and 0 < dy <= 160, f"dragged from {start} to {moved}")

        click_at(wid, 44, 68)
        site.report("click")
        probe.emit("qz-ignore", True)
        check(site.report("ignoring") is True, "not ignoring")
        click_at(wid, 44, 68)
        site.no_report("click")
        probe.emit("qz-ignore", False)
        check(site.report("ignoring") is False, "still ignoring")
        click_at(wid, 44, 68)
        site.report("click")
        finish(probe)
    finally:
        probe.finish()
        site.close()


# ---- the development backend's overlay page ----

PROJECT_ROOT = pathlib.Path(__file__).resolve().parents[3]


def start_backend(runtime_dir):
    """The development backend on port 8421, up and answering."""
    try:
        with socket.socket() as probe:
            # As the backend binds: connections of an earlier test lingering in TIME_WAIT
            # do not hold the port.
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            probe.bind(("127.0.0.1", GRANTED_PORT))
    except OSError as error:
        raise Port8421Taken() from error
    env = dict(os.environ, BRINDLEMAR_SERVER_PORT=str(GRANTED_PORT),
               BRINDLEMAR_RUNTIME_DIR=str(runtime_dir))
    env.pop("BRINDLEMAR_PARENT_PID", None)
    backend = subprocess.Popen([sys.executable, "-m", "server.run"], cwd=PROJECT_ROOT, env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    backend.requests = []  # the request lines of its log, as they come
    threading.Thread(target=lambda: [backend.requests.append(line) for line in backend.stderr],
                     daemon=True).start()

    def answers():
        try:
            with socket.create_connection(("127.0.0.1", GRANTED_PORT), timeout=0.5):
                return True
        except OSError:
            return backend.poll() is not None and Failure("the backend ended at start")
    if isinstance(until("the backend's port", answers, seen=lambda: backend.requests),
                  Failure):
        raise Failure("the backend ended at start")
    return backend


def open_from_icon(wid):
    """Clicks the floating icon until the page opens: a click that comes before the page's
    scripts have run does nothing, and nothing the folded page asks of the backend tells when
    they have; one more click while the view opens changes nothing. Gives the open geometry."""
    def open_view():
        if (g := window_geometry(wid)).get("Width") == 300 and g.get("Height") == 220:
            return g
        click_at(wid, 44, 44)
        return wait_or_none(lambda: wait_size(wid, 300, 220, scaled(5)))

    return until("the icon's click to open the view", open_view,
                 seen=lambda: window_geometry(wid))


def bottom_row(wid):
    """Pixels of the open view's bottom row, which shows nothing but the view's background."""
    g = window_geometry(wid)
    shot = screenshot()
    return [pixel(shot, g["Absolute upper-left X"] + dx, g["Absolute upper-left Y"] + 205)
            for dx in range(10, 290, 10)]


def brightness(pixels):
    return sum(map(sum, pixels)) / len(pixels)


def view_drawn(wid):
    """Waits until the open view is drawn: its bottom row one dark background, not the desktop
    showing through the window before the page lays the view out. Gives that row."""
    def dark():
        # Dark but not black (the bare desktop), and near one shade: on a busy machine part of
        # the row has been seen a little darker (sums 70 against 89) for a minute on end.
        row = bottom_row(wid)
        sums = list(map(sum, row))
        return all(max(p) < 80 for p in row) and min(sums) >= 40 \
            and max(sums) - min(sums) < 40 and row
    return until("the open view drawn", dark, interval=SCREENSHOT_INTERVAL,
                 seen=lambda: bottom_row(wid))


def case_overlay(args):
    """The backend's own page in the overlay window: the icon opens the Play view at its
    profile's size, the title bar drags the window, the view's button folds it back into the
    icon, and the exit button's confirmation closes the window."""
    with tempfile.TemporaryDirectory() as runtime:
        backend = start_backend(pathlib.Path(runtime))
        probe = BridgeProbe(args.probe, f"http://127.0.0.1:{GRANTED_PORT}/overlay")
        try:
            probe.expect("window ready")
            wid = find_window("Brindlemar")
            wait_size(wid, 88, 88)
            until("the page's scripts", lambda: any("/static/play-core.js" in line
                                                    for line in backend.requests),
                  seen=lambda: backend.requests)
            opened_at = open_from_icon(wid)
            # The window takes its new size before the page lays the view out in it; a click
            # meanwhile would land on nothing.
            view_drawn(wid)

            drag(opened_at["Absolute upper-left X"] + 60, opened_at["Absolute upper-left Y"] + 17,
                 100, 50)
            until("the window dragged by its title bar",
                  lambda: window_geometry(wid)["Absolute upper-left X"]
                  - opened_at["Absolute upper-left X"] > 25, seen=lambda: window_geometry(wid))

            click_at(wid, 198, 17)  # the Play button, the active view
            wait_size(wid, 88, 88)
            click_at(wid, 44, 44)
            wait_size(wid, 300, 220)
            drawn = brightness(view_drawn(wid))

            # The exit button; the page's confirmation darkens the view behind it and focuses
            # "Cancel". A click on the confirmation's backdrop does nothing, so a lost click is
            # simply made again.
            def open_confirmation():
                if brightness(bottom_row(wid)) < 0.75 * drawn:
                    return True
                click_at(wid, 282, 17)
                return wait_or_none(lambda: until(
                    "the view darkened", lambda: brightness(bottom_row(wid)) < 0.75 * drawn,
                    timeout=scaled(5), interval=SCREENSHOT_INTERVAL))

            until("the exit button's confirmation", open_confirmation,
                  seen=lambda: f"the view's bottom row {bottom_row(wid)}, drawn at {drawn:.0f}")
            stays("the exit button alone leaves the window open",
                  lambda: probe.proc.poll() is not None and f"exit code {probe.proc.poll()}")
            # The keys go to the window that has the focus, which the window manager gives on the
            # click in its own time.
            until("the overlay window focused",
                  lambda: run("xdotool", "windowactivate", "--sync", wid) is not None)
            call("xdotool", "key", "--clearmodifiers", "Tab", "Return")
            check(probe.wait() == 0, f"exit code is not 0: {probe.lines}")
            check(probe.lines[-1] == "exit 0", f"probe said {probe.lines}")
        finally:
            probe.finish()
            backend.kill()
            backend.wait()


POLL_SECONDS = 5  # the page's shortest gap between two health polls
QUIET_STRETCH = 11  # more than two poll gaps


def case_health(args):
    """The backend's page asks for its health only while a view is open: not while it is folded
    into the icon, promptly when a view opens, again while it stays open, and never more than
    once in POLL_SECONDS however often the view opens and closes."""
    with tempfile.TemporaryDirectory() as runtime:
        backend = start_backend(pathlib.Path(runtime))
        probe = BridgeProbe(args.probe, f"http://127.0.0.1:{GRANTED_PORT}/overlay")

        def polls():
            # Answered ones: the backend refuses a request of another site's page, not its own.
            return sum("GET /health" in line and '" 200 ' in line for line in backend.requests)

        def at_most_one_per_gap(what, start, polls_before):
            # Polls that started POLL_SECONDS apart, the first up to a second before the stretch
            # (logged only once answered).
            seconds = time.monotonic() - start
            allowed = int((seconds + 1) // POLL_SECONDS) + 1
            check(polls() - polls_before <= allowed,
                  f"{polls() - polls_before} health polls in {seconds:.1f} s {what}")

        try:
            probe.expect("window ready")
            wid = find_window("Brindlemar")
            wait_size(wid, 88, 88)
            until("the page's scripts", lambda: any("/static/play-core.js" in line
                                                    for line in backend.requests),
                  seen=lambda: backend.requests)
            stays("the folded page does not poll", lambda: polls() and backend.requests,
                  timeout=QUIET_STRETCH)

            open_from_icon(wid)
            until("a health poll once the view opened", lambda: polls() >= 1,
                  seen=lambda: backend.requests)
            until("a second health poll while the view stays open", lambda: polls() >= 2,
                  seen=lambda: backend.requests)

            start, before = time.monotonic(), polls()
            for _ in range(4):
                view_drawn(wid)  # a click before the page laid the view out would be lost
                click_at(wid, 198, 17)  # the Play button, the active view, folds the page
                wait_size(wid, 88, 88)
                open_from_icon(wid)
            at_most_one_per_gap("of opening and folding", start, before)

            view_drawn(wid)
            click_at(wid, 198, 17)
            wait_size(wid, 88, 88)
            time.sleep(1.0)  # a poll under way when the page folded may still be logged
            folded = polls()
            stays("the page does not poll once folded",
                  lambda: polls() != folded and backend.requests, timeout=QUIET_STRETCH)
        finally:
            probe.finish()
            backend.kill()
            backend.wait()


CASES = {
    "commands": case_commands,
    "overlay": case_overlay,
    "health": case_health,
    "origins": case_origins,
    "frames": case_frames,
    "links": case_links,
    "events": case_events,
    "local": case_local,
    "drag": case_drag,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--web-site-host", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    return run_case(args.case, lambda: CASES[args.case](args), ("xdotool", "wmctrl", "xwininfo"),
                    (Port8421Taken, f"port {GRANTED_PORT} on 127.0.0.1 is taken; the capability "
                     "grants commands only to pages on ports 8420 and 8421"))


if __name__ == "__main__":
    sys.exit(main())
