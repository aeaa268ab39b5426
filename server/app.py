"""The backend's HTTP/1.0 server: health, settings, the overlay page and its static files."""

import json
import secrets
import socketserver
import subprocess
import sys
import urllib.parse
from dataclasses import dataclass
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any, Optional

from server import paths, render
from server.settings import SettingsError, SettingsStore, parse_strict_json

LOOPBACK = "127.0.0.1"
# The names a browser on this machine reaches the backend by; a page of another site that gets
# the user's browser to send requests here names its own host (a rebound name) or its origin.
OWN_HOST_NAMES = (LOOPBACK, "localhost")
JSON_TYPE = "application/json"
MAX_BODY_BYTES = 64 * 1024
FAVICON = "brand/favicon.ico"

CONTENT_TYPES = {
    ".css": "text/css; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".svg": "image/svg+xml",
    ".ico": "image/x-icon",
    ".png": "image/png",
}


@dataclass(frozen=True)
class Build:
    """What /health reports, so the shell can tell whether it may share this backend."""

    edition: str
    version: Optional[str]

    def health(self) -> dict[str, Any]:
        build: dict[str, Any] = {"edition": self.edition}
        if self.version is not None:
            build["version"] = self.version
        return {"build": build}


def git_commit(root: Path) -> Optional[str]:
    try:
        done = subprocess.run(["git", "-C", str(root), "log", "-1", "--format=%h %cs"],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=2, check=False)
    except (OSError, subprocess.SubprocessError):
        return None
    if done.returncode != 0:
        return None
    return done.stdout.strip() or None


def build_label(build: Build, commit: Optional[str]) -> str:
    label = "Development build"
    if build.version:
        label += f" {build.version}"
    if commit:
        hash_, _, date = commit.partition(" ")
        label += f", commit {hash_}" + (f" of {date}" if date else "")
    return label


class OverlayServer(ThreadingHTTPServer):
    # Restarting on the same port must work while the last connections linger in TIME_WAIT.
    allow_reuse_address = True
    daemon_threads = True

    def __init__(self, port: int, build: Build, settings: SettingsStore) -> None:
        super().__init__((LOOPBACK, port), OverlayRequestHandler)
        self.build = build
        self.settings = settings
        self.label = build_label(build, git_commit(paths.PROJECT_ROOT))
        # One token per run, for the page's web socket; this backend serves no socket yet.
        self.ws_token = secrets.token_urlsafe(24)

    def server_bind(self) -> None:
        # HTTPServer would look up the host's full name here, which can stall start-up
        # while the shell is waiting for the port.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = LOOPBACK, self.server_address[1]

    @property
    def port(self) -> int:
        return self.server_address[1]


class OverlayRequestHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    server_version = "brindlemar-devserver"
    sys_version = ""
    timeout = 10  # a client that stalls must not hold a thread for ever
    server: OverlayServer

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 (base class name)
        sys.stderr.write("[devserver] " + (format % args) + "\n")

    def _send(self, status: int, body: bytes, content_type: str,
              headers: Optional[dict[str, str]] = None) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Content-Type-Options", "nosniff")
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def _send_json(self, status: int, value: Any) -> None:
        body = json.dumps(value, separators=(",", ":")).encode()
        self._send(status, body, JSON_TYPE, {"Cache-Control": "no-store"})

    def _send_error_json(self, status: int, message: str) -> None:
        self._send_json(status, {"error": message})

    def _route(self) -> str:
        return urllib.parse.urlsplit(self.path).path

    def _is_own_host(self, host: str) -> bool:
        name, colon, port = host.rpartition(":")
        return bool(colon) and name.lower() in OWN_HOST_NAMES and port == str(self.server.port)

    def _refusal(self) -> Optional[str]:
        """Why this request is not answered, or None. A request without a Host (HTTP/1.0
        allows that; a browser always sends one) or without an Origin (the shell's, and a
        page's own plain requests) is answered."""
        hosts = self.headers.get_all("Host") or []
        if len(hosts) > 1 or (hosts and not self._is_own_host(hosts[0].strip())):
            return "this backend answers only for its own address"
        origins = self.headers.get_all("Origin") or []
        own = {f"http://{name}:{self.server.port}" for name in OWN_HOST_NAMES}
        if len(origins) > 1 or (origins and origins[0].strip().lower() not in own):
            return "requests from other sites are refused"
        return None

    def _refused(self) -> bool:
        reason = self._refusal()
        if reason is not None:
            self._send_error_json(HTTPStatus.FORBIDDEN, reason)
        return reason is not None

    def do_GET(self) -> None:  # noqa: N802 (name fixed by the base class)
        if self._refused():
            return
        route = self._route()
        if route == "/health":
            self._send_json(HTTPStatus.OK, self.server.build.health())
        elif route == "/api/settings":
            self._send_json(HTTPStatus.OK, self.server.settings.snapshot())
        elif route == "/overlay":
            self._serve_overlay()
        elif route.startswith("/static/"):
            self._serve_static(route[len("/static/"):])
        else:
            self._send_error_json(HTTPStatus.NOT_FOUND, "not found")

    def do_POST(self) -> None:  # noqa: N802
        if self._refused():
            return
        if self._route() != "/api/settings":
            self._send_error_json(HTTPStatus.NOT_FOUND, "not found")
            return
        self._post_setting()

    def _read_body(self) -> Optional[bytes]:
        length = self.headers.get("Content-Length", "")
        if not (length.isascii() and length.isdigit()):
            self._send_error_json(HTTPStatus.BAD_REQUEST, "a Content-Length is required")
            return None
        if int(length) > MAX_BODY_BYTES:
            self._send_error_json(HTTPStatus.REQUEST_ENTITY_TOO_LARGE, "body too large")
            return None
        body = self.rfile.read(int(length))
        if len(body) != int(length):
            self._send_error_json(HTTPStatus.BAD_REQUEST, "body shorter than its Content-Length")
            return None
        return body

    def _post_setting(self) -> None:
        # A browser sends a cross-site form or plain-text POST without asking; JSON it sends
        # only after a preflight, which this backend never grants.
        media_type = self.headers.get("Content-Type", "").partition(";")[0].strip().lower()
        if media_type != JSON_TYPE:
            self._send_error_json(HTTPStatus.FORBIDDEN, f"settings are taken only as {JSON_TYPE}")
            return
        body = self._read_body()
        if body is None:
            return
        try:
            document = parse_strict_json(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as error:
            self._send_error_json(HTTPStatus.BAD_REQUEST, f"not a JSON document: {error}")
            return
        if not isinstance(document, dict) or len(document) != 1:
            self._send_error_json(HTTPStatus.BAD_REQUEST, "expected an object with one member")
            return
        ((key, value),) = document.items()
        try:
            self.server.settings.set(key, value)
        except SettingsError as error:
            self.log_message("%s", error)
            self._send_error_json(HTTPStatus.INTERNAL_SERVER_ERROR, "settings not saved")
            return
        self._send_json(HTTPStatus.OK, {})

    def _serve_overlay(self) -> None:
        try:
            template = paths.TEMPLATE_PATH.read_text(encoding="utf-8")
        except (OSError, UnicodeDecodeError) as error:
            self.log_message("cannot read the page template: %s", error)
            self._send_text(HTTPStatus.INTERNAL_SERVER_ERROR,
                            "The overlay page template is missing.")
            return
        nonce = render.new_nonce()
        values = render.PageValues(nonce=nonce, ws_token=self.server.ws_token,
                                   build_label=self.server.label)
        try:
            page = render.render_overlay(template, self.server.build.edition, values)
        except render.TemplateError as error:
            self.log_message("cannot render the page template: %s", error)
            self._send_text(HTTPStatus.INTERNAL_SERVER_ERROR,
                            f"The overlay page template is broken: {error}")
            return
        if page.unknown_placeholders:
            self.log_message("left empty, unknown to this backend: %s",
                             ", ".join(page.unknown_placeholders))
        self._send(HTTPStatus.OK, page.html.encode("utf-8"), "text/html; charset=utf-8", {
            "Content-Security-Policy": render.content_security_policy(nonce, self.server.port),
            "Cache-Control": "no-store",
        })

    def _send_text(self, status: int, text: str) -> None:
        self._send(status, text.encode("utf-8"), "text/plain; charset=utf-8")

    def _static_file(self, relative: str) -> Optional[Path]:
        """The file under the static folder that `relative` names, or None when it names none
        or would lead outside that folder (dot segments, absolute paths, links out)."""
        root = paths.STATIC_DIR.resolve()
        try:
            candidate = (root / urllib.parse.unquote(relative, errors="strict")).resolve()
        except (ValueError, OSError, UnicodeDecodeError):
            return None
        if not candidate.is_relative_to(root) or not candidate.is_file():
            return None
        return candidate

    def _serve_static(self, relative: str) -> None:
        path = self._static_file(relative)
        if path is None and relative == FAVICON:
            self._serve_favicon()
            return
        if path is None:
            self._send_error_json(HTTPStatus.NOT_FOUND, "not found")
            return
        try:
            body = path.read_bytes()
        except OSError:
            self._send_error_json(HTTPStatus.NOT_FOUND, "not found")
            return
        content_type = CONTENT_TYPES.get(path.suffix.lower(), "application/octet-stream")
        self._send(HTTPStatus.OK, body, content_type, {"Cache-Control": "no-cache"})

    def _serve_favicon(self) -> None:
        try:
            body = paths.SHELL_ICON_PATH.read_bytes()
        except OSError:
            self._send_error_json(HTTPStatus.NOT_FOUND, "not found")
            return
        self._send(HTTPStatus.OK, body, CONTENT_TYPES[".ico"], {"Cache-Control": "no-cache"})
