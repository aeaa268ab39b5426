#!/usr/bin/env python3
"""End-to-end check of `cmake --install`: the installed tree, its desktop entry and icons, and
the installed program running in the packaged layout.

Installs the build twice, as a package would (DESTDIR, prefix /usr/local) and as a user would
(a prefix of their own whose path holds a blank and a dollar sign), checks both trees, then puts
a stand-in backend into the first one's backend/ folder and starts the program through its bin/
link on the display that run-under-xvfb.sh sets up.

    install_e2e.py --cmake PATH --build-dir DIR --icons DIR --product PATH
"""

import argparse
import configparser
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from gtk_e2e import (OVERLAY_PAGE, WAIT, check, check_overlay_window,  # noqa: E402
                     close_window, find_window, log, run_case, until, xprop)
from overlay_e2e import (Overlay, become_subreaper, children_of, cmdline, environ,  # noqa: E402
                         free_port, reap_strays, wait_gone_after_kill)

PROGRAM = "brindlemar-overlay"  # the executable's own name, which the build gives it
BACKEND = pathlib.Path("backend") / "brindlemar-backend"
LOG = pathlib.Path("Brindlemar") / "state" / "overlay-shell.log"
LOG_PREFIX = "[overlay-shell] "


class Product:
    """The facts the entry is made from, read where the build reads them."""

    def __init__(self, path):
        facts = json.loads(pathlib.Path(path).read_text())
        self.name = facts["product_names"][facts["edition"]]
        self.description = facts["description"]
        self.package = facts["package_name"]


def install(args, prefix, destdir=None):
    """`cmake --install` of the build into `prefix`, under `destdir` when given; the root of the
    tree it made."""
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = str(destdir)
    log(f"installing into {destdir or ''}{prefix}")
    done = subprocess.run([args.cmake, "--install", str(args.build_dir), "--prefix", str(prefix)],
                          env=env, capture_output=True, text=True, timeout=WAIT)
    check(done.returncode == 0, f"cmake --install failed ({done.returncode}): "
          f"{done.stdout}{done.stderr}")
    return pathlib.Path(f"{destdir}{prefix}") if destdir else pathlib.Path(prefix)


def exec_argv(value):
    """The argument vector of an entry's Exec: the string value's escapes undone first, then
    each argument unquoted (a whole argument in double quotes, in which a backslash escapes
    the four characters that stay special there), then the doubled per cent signs."""
    text = re.sub(r"\\(.)", lambda m: {"s": " ", "n": "\n", "t": "\t", "r": "\r"}
                  .get(m.group(1), m.group(1)), value)
    words = [re.sub(r'\\([\"`$\\])', r"\1", quoted) if quoted else plain
             for quoted, plain in re.findall(r'"((?:[^"\\]|\\.)*)"|([^ "]+)', text)]
    return [word.replace("%%", "%") for word in words]


def check_tree(args, product, root, prefix):
    """The installed tree under `root`, meant to run from `prefix`: exactly the program, its bin/
    link, the entry and the icons; the entry valid and pointing at the link. Returns the entry."""
    app = root / "lib" / product.package
    entry_path = root / "share" / "applications" / f"{product.package}.desktop"
    hicolor = root / "share" / "icons" / "hicolor"
    icons = {}
    for source in sorted(pathlib.Path(args.icons).iterdir()):
        if m := re.fullmatch(r"(\d+x\d+)(?:@(\d+)x)?\.png", source.name):
            folder = m.group(1) + (f"@{m.group(2)}" if m.group(2) else "")
            icons[hicolor / folder / "apps" / f"{product.package}.png"] = source
    icons[hicolor / "scalable" / "apps" / f"{product.package}.svg"] = \
        pathlib.Path(args.icons) / "icon.svg"
    wanted = {app / PROGRAM, root / "bin" / product.package, entry_path, *icons}
    found = {p for p in root.rglob("*") if not p.is_dir()}
    check(found == wanted, f"the tree under {root} holds {sorted(map(str, found - wanted))} "
          f"more and {sorted(map(str, wanted - found))} less than it should")

    for installed, source in icons.items():
        check(installed.read_bytes() == source.read_bytes(), f"{installed} is not {source}")

    link = root / "bin" / product.package
    check(link.is_symlink() and not os.path.isabs(os.readlink(link)),
          f"{link} is not a relative link")
    check(link.resolve() == (app / PROGRAM).resolve() and os.access(link, os.X_OK),
          f"{link} leads to {link.resolve()}, not to the program")

    validate = subprocess.run(["desktop-file-validate", str(entry_path)], capture_output=True,
                              text=True, timeout=WAIT)
    check(validate.returncode == 0 and not (validate.stdout + validate.stderr).strip(),
          f"desktop-file-validate: {validate.stdout}{validate.stderr}")
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read_string(entry_path.read_text())
    entry = parser["Desktop Entry"]
    for key, value in (("Type", "Application"), ("Name", product.name),
                       ("Comment", product.description), ("Icon", product.package)):
        check(entry.get(key) == value, f"the entry's {key} is {entry.get(key)!r}, not {value!r}")
    launcher = pathlib.PurePosixPath(prefix) / "bin" / product.package
    check(exec_argv(entry["Exec"]) == [str(launcher)],
          f"the entry's Exec {entry['Exec']!r} does not start {launcher}")
    check(entry.get("StartupWMClass"), "the entry has no StartupWMClass")
    return entry


STAND_IN = """#!{python}
# A stand-in for the maker's backend: serves the overlay page on the port it is given and notes
# each path asked for.
import http.server, os, sys

class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open({requests!r}, "a") as f:
            f.write(self.path + "\\n")
        body = {page!r} if self.path == "/overlay" else b""
        self.send_response(200 if body else 404)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

port = int(os.environ["BRINDLEMAR_SERVER_PORT"])
http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
"""


def icon_sizes(wid):
    """The sizes that the window's _NET_WM_ICON holds; unless told otherwise, xprop reads only
    the start of a property this long."""
    out = subprocess.run(["xprop", "-len", str(1 << 24), "-id", wid, "_NET_WM_ICON"],
                         capture_output=True, text=True, timeout=WAIT).stdout
    return [int(w) for w, h in re.findall(r"Icon \((\d+) x (\d+)\)", out) if w == h]


def run_installed(args, product, root, entry, tmp):
    """The program started through the tree's bin/ link with a stand-in in backend/: it runs in
    the packaged layout, logging under the data folder, its window of the entry's class and
    carrying every drawn size of the icon."""
    app = (root / "lib" / product.package).resolve()
    backend = app / BACKEND
    backend.parent.mkdir()
    requests = tmp / "requests"
    backend.write_text(STAND_IN.format(python=sys.executable, requests=str(requests),
                                       page=OVERLAY_PAGE))
    backend.chmod(0o755)
    port = free_port()
    env = dict(os.environ, BRINDLEMAR_UPDATE_CHANNEL="off", BRINDLEMAR_OVERLAY_PORT=str(port))
    env.pop("BRINDLEMAR_RUNTIME_DIR", None)
    log_path = pathlib.Path(os.environ["XDG_DATA_HOME"]) / LOG

    # Started as through a user's own link to the launcher: a name of its own changes neither
    # the program's folder nor its window's class.
    own_link = tmp / "links" / "overlay"
    own_link.parent.mkdir()
    own_link.symlink_to(root / "bin" / product.package)
    overlay = Overlay(own_link, env)
    try:
        wid = find_window("Brindlemar")
        check_overlay_window(wid)
        child = until("the backend started from backend/", lambda: next(
            (p for p in children_of(overlay.pid) if str(backend) in cmdline(p)), None),
                      seen=lambda: {p: cmdline(p) for p in children_of(overlay.pid)})
        check(cmdline(child)[1:] == [str(backend)], f"backend command line: {cmdline(child)}")
        cwd = os.readlink(f"/proc/{child}/cwd")
        check(cwd == str(backend.parent), f"the backend runs in {cwd}")
        given = {k: v for k, v in environ(child).items() if k.startswith("BRINDLEMAR_")}
        wanted = {"BRINDLEMAR_SERVER_PORT": str(port), "BRINDLEMAR_PARENT_PID": str(overlay.pid),
                  "BRINDLEMAR_RESOURCE_DIR": str(app / "weights")}
        check(all(given.get(k) == v for k, v in wanted.items()),
              f"the backend's environment {given}, not {wanted}")
        until("the page asked for from the stand-in",
              lambda: requests.exists() and "/overlay" in requests.read_text().split(),
              seen=lambda: requests.read_text() if requests.exists() else "no request")

        # The port is not one the page's commands are granted on: the program says so on
        # standard error and in its log.
        line = overlay.expect(rf'BRINDLEMAR_OVERLAY_PORT is "{port}".*').group(0)
        until(f"that line in {log_path}",
              lambda: log_path.exists() and f"{LOG_PREFIX}{line}\n" in log_path.read_text(),
              seen=lambda: log_path.read_text() if log_path.exists() else "no log")
        check((log_path.parent / f"overlay-port-{port}.lock").exists(),
              f"the start-up lock is not beside the log: {list(log_path.parent.iterdir())}")

        wm_class = re.findall(r'"([^"]*)"', xprop(wid, "WM_CLASS"))
        check(len(wm_class) == 2 and wm_class[1] == entry["StartupWMClass"],
              f"the window's class {wm_class} is not the entry's {entry['StartupWMClass']}")
        drawn = sorted(int(m.group(1)) for p in pathlib.Path(args.icons).iterdir()
                       if (m := re.fullmatch(r"(\d+)x\1\.png", p.name)))
        sizes = icon_sizes(wid)
        check(sorted(sizes) == drawn, f"the window's icon sizes {sizes}, not {drawn}")

        close_window(wid)
        code = overlay.wait()
        check(code == 0, f"exit code {code}: {overlay.lines}")
        wait_gone_after_kill(child)
    finally:
        overlay.finish()


def case_install(args):
    product = Product(args.product)
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="install-e2e."))
    try:
        packaged = install(args, "/usr/local", destdir=tmp / "stage")
        entry = check_tree(args, product, packaged, "/usr/local")
        user_prefix = tmp / "home of $USER" / ".local"
        check_tree(args, product, install(args, user_prefix), user_prefix)
        run_installed(args, product, packaged, entry, tmp)
    finally:
        reap_strays()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--build-dir", type=pathlib.Path, required=True)
    parser.add_argument("--icons", type=pathlib.Path, required=True)
    parser.add_argument("--product", type=pathlib.Path, required=True)
    args = parser.parse_args()
    become_subreaper()
    return run_case("install", lambda: case_install(args),
                    ("xdotool", "wmctrl", "xprop", "xwininfo", "desktop-file-validate"))


if __name__ == "__main__":
    sys.exit(main())
