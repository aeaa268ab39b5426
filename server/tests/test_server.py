import json
import os
import re
import socket
import subprocess
import tempfile
import time
import unittest
from html.parser import HTMLParser
from pathlib import Path

from server.render import SHELL_CSP
from server.tests.support import (Backend, make_project_copy, split_reply,
                                  template_under_test)

SETTINGS_FILE = "backend-settings.json"


class TempDirTestCase(unittest.TestCase):
    def setUp(self) -> None:
        temp = tempfile.TemporaryDirectory()
        self.addCleanup(temp.cleanup)
        self.temp = Path(temp.name)


class HealthTest(TempDirTestCase):
    def test_reports_the_shells_build_unless_told_otherwise(self) -> None:
        cases = [
            ("default", (), {"edition": "qel", "version": "0.5.2"}),
            ("other edition and version", ("--edition", "full", "--version", "1.4.0-beta.2"),
             {"edition": "full", "version": "1.4.0-beta.2"}),
            ("no version", ("--no-version",), {"edition": "qel"}),
        ]
        for name, args, build in cases:
            with self.subTest(name), Backend(*args, runtime_dir=self.temp) as backend:
                reply = backend.exchange("GET", "/health")
                self.assertTrue(reply.startswith(b"HTTP/1.0 200 "), reply)
                status, body = split_reply(reply)
                self.assertEqual(json.loads(body), {"build": build})

    def test_unknown_route_is_not_found(self) -> None:
        with Backend(runtime_dir=self.temp) as backend:
            self.assertEqual(split_reply(backend.exchange("GET", "/nothing"))[0], 404)
            self.assertEqual(split_reply(backend.exchange("POST", "/health", b"{}"))[0], 404)


class SettingsTest(TempDirTestCase):
    def settings_path(self) -> Path:
        return self.temp / "state" / SETTINGS_FILE

    def test_round_trip_survives_a_restart_on_the_same_port(self) -> None:
        backend = Backend(runtime_dir=self.temp)
        with backend:
            self.assertEqual(split_reply(backend.exchange("GET", "/api/settings")),
                             (200, b'{"auto_update":false}'))
            # Exactly the bytes the shell sends when the user picks "always update".
            reply = backend.exchange("POST", "/api/settings", b'{"auto_update":true}')
            self.assertEqual(split_reply(reply), (200, b"{}"))
            self.assertEqual(json.loads(self.settings_path().read_text()), {"auto_update": True})
            self.assertEqual(backend.stop(), 0)

        # The first run served connections, so the port lingers in TIME_WAIT now.
        with Backend(runtime_dir=self.temp, port=backend.port) as again:
            self.assertEqual(again.port, backend.port)
            status, body = split_reply(again.exchange("GET", "/api/settings"))
            self.assertEqual((status, json.loads(body)), (200, {"auto_update": True}))

    def test_save_replaces_the_file_whole(self) -> None:
        with Backend(runtime_dir=self.temp) as backend:
            backend.exchange("POST", "/api/settings", b'{"theme":"light"}')
            with open(self.settings_path(), "rb") as before:
                backend.exchange("POST", "/api/settings", b'{"auto_update":true}')
                # A reader holding the old file still sees it complete: it was replaced,
                # never truncated and rewritten in place.
                self.assertEqual(json.loads(before.read()),
                                 {"auto_update": False, "theme": "light"})
            self.assertEqual(json.loads(self.settings_path().read_text()),
                             {"auto_update": True, "theme": "light"})
            self.assertEqual(os.listdir(self.settings_path().parent), [SETTINGS_FILE])

    def test_rejects_anything_but_a_one_member_object(self) -> None:
        bodies = [
            ("not JSON", b"auto_update=true"),
            ("empty", b""),
            ("array", b'[["auto_update",true]]'),
            ("empty object", b"{}"),
            ("two members", b'{"auto_update":true,"theme":"light"}'),
            ("duplicate member", b'{"auto_update":true,"auto_update":false}'),
            ("not a JSON number", b'{"auto_update":NaN}'),
            ("not UTF-8", b'{"auto_update":"\xff"}'),
            ("trailing garbage", b'{"auto_update":true} x'),
        ]
        with Backend(runtime_dir=self.temp) as backend:
            for name, body in bodies:
                with self.subTest(name):
                    status, _ = split_reply(backend.exchange("POST", "/api/settings", body))
                    self.assertEqual(status, 400)
            missing_length = (f"POST /api/settings HTTP/1.0\r\nHost: 127.0.0.1:{backend.port}"
                              "\r\nContent-Type: application/json\r\n\r\n").encode()
            self.assertEqual(split_reply(backend.raw(missing_length))[0], 400)
            status, body = split_reply(backend.exchange("GET", "/api/settings"))
            self.assertEqual(json.loads(body), {"auto_update": False})
        self.assertFalse(self.settings_path().exists())

    def test_damaged_or_unwritable_state_does_not_stop_the_backend(self) -> None:
        self.settings_path().parent.mkdir()
        self.settings_path().write_text('{"auto_update": tru')
        with Backend(runtime_dir=self.temp) as backend:
            status, body = split_reply(backend.exchange("GET", "/api/settings"))
            self.assertEqual((status, json.loads(body)), (200, {"auto_update": False}))

        blocked = self.temp / "blocked"
        blocked.mkdir()
        (blocked / "state").write_text("a file where the state folder should be")
        with Backend(runtime_dir=blocked) as backend:
            reply = backend.exchange("POST", "/api/settings", b'{"auto_update":true}')
            self.assertEqual(split_reply(reply)[0], 500)
            # What was not saved is not served either.
            status, body = split_reply(backend.exchange("GET", "/api/settings"))
            self.assertEqual(json.loads(body), {"auto_update": False})


class ForeignRequestsTest(TempDirTestCase):
    """A page of any web site can make the user's browser send requests to this backend; only
    its own address and its own page are answered."""

    def settings(self, backend: Backend) -> dict:
        return json.loads(split_reply(backend.exchange("GET", "/api/settings"))[1])

    def test_answers_only_its_own_host(self) -> None:
        with Backend(runtime_dir=self.temp) as backend:
            port = backend.port
            cases = [
                ("the shell's own", f"Host: 127.0.0.1:{port}\r\n", 200),
                ("localhost", f"Host: localhost:{port}\r\n", 200),
                ("host names ignore case", f"Host: LocalHost:{port}\r\n", 200),
                ("none, as HTTP/1.0 allows", "", 200),
                ("a rebound name", f"Host: evil.example:{port}\r\n", 403),
                ("a name that only starts alike", f"Host: localhost.evil.example:{port}\r\n", 403),
                ("another port", f"Host: 127.0.0.1:{port + 1}\r\n", 403),
                ("no port", "Host: 127.0.0.1\r\n", 403),
                ("two of them", f"Host: 127.0.0.1:{port}\r\nHost: evil.example\r\n", 403),
            ]
            for name, host, expected in cases:
                for path in ("/health", "/overlay", "/api/settings"):
                    with self.subTest(name, path=path):
                        reply = backend.raw(f"GET {path} HTTP/1.0\r\n{host}\r\n".encode())
                        status, body = split_reply(reply)
                        self.assertEqual(status, expected, body)
                        if expected == 403:
                            self.assertNotIn(b"build", body)

    def test_takes_settings_only_from_its_own_page_as_json(self) -> None:
        with Backend(runtime_dir=self.temp) as backend:
            own = f"http://127.0.0.1:{backend.port}"
            cases = [
                # What a page elsewhere can make a browser send without asking first.
                ("another site, as plain text", "https://evil.example", "text/plain", 403),
                ("another site, as a form", "https://evil.example",
                 "application/x-www-form-urlencoded", 403),
                ("another site, as JSON", "https://evil.example", "application/json", 403),
                ("an opaque origin", "null", "application/json", 403),
                ("another port of this machine", f"http://127.0.0.1:{backend.port + 1}",
                 "application/json", 403),
                ("its own page, as plain text", own, "text/plain", 403),
                ("no origin, as plain text", None, "text/plain", 403),
                ("no content type", None, None, 403),
            ]
            for name, origin, content_type, expected in cases:
                with self.subTest(name):
                    headers = {"Content-Length": "20"}
                    if origin is not None:
                        headers["Origin"] = origin
                    if content_type is not None:
                        headers["Content-Type"] = content_type
                    status, _, body = backend.request("POST", "/api/settings",
                                                      b'{"auto_update":true}', headers)
                    self.assertEqual(status, expected, body)
                    self.assertEqual(self.settings(backend), {"auto_update": False})

            # The page's own request, as its script sends it, and the shell's, which names no
            # origin.
            for origin in (own, f"http://localhost:{backend.port}"):
                with self.subTest("its own page", origin=origin):
                    status, _, _ = backend.request(
                        "POST", "/api/settings", b'{"auto_update":true}',
                        {"Origin": origin, "Content-Type": "application/json;charset=UTF-8"})
                    self.assertEqual(status, 200)
            reply = backend.exchange("POST", "/api/settings", b'{"theme":"dark"}')
            self.assertEqual(split_reply(reply)[0], 200)
            self.assertEqual(self.settings(backend), {"auto_update": True, "theme": "dark"})

            status, _, _ = backend.request("GET", "/api/settings",
                                           headers={"Origin": "https://evil.example"})
            self.assertEqual(status, 403)


class _PageParts(HTMLParser):
    def __init__(self) -> None:
        super().__init__()
        self.ids: set[str] = set()
        self.script_nonces: list[str] = []
        self.scripts: list[str] = []
        self.title = ""
        self._in_title = False

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        values = dict(attrs)
        if values.get("id"):
            self.ids.add(values["id"] or "")
        if tag == "script":
            if "nonce" in values:
                self.script_nonces.append(values["nonce"] or "")
            if values.get("src"):
                self.scripts.append(values["src"] or "")
        self._in_title = tag == "title"

    def handle_endtag(self, tag: str) -> None:
        self._in_title = False

    def handle_data(self, data: str) -> None:
        if self._in_title:
            self.title += data


def _directives(policy: str) -> dict[str, list[str]]:
    return {parts[0]: parts[1:] for parts in (d.split() for d in policy.split(";")) if parts}


class OverlayPageTest(TempDirTestCase):
    EDITION_ONLY = {
        "qel": {"getBrindlemarBtn"},
        "full": {"viewCalibrateBtn", "viewTrainBtn", "view-calibrate", "view-train"},
    }
    PRODUCT_NAMES = {"qel": "Brindlemar Qel", "full": "Brindlemar"}

    def setUp(self) -> None:
        super().setUp()
        self.root = make_project_copy(self.temp, template_under_test())

    def test_page_is_rendered_for_its_edition(self) -> None:
        for edition, other in [("qel", "full"), ("full", "qel")]:
            with self.subTest(edition), Backend("--edition", edition, root=self.root,
                                                runtime_dir=self.temp) as backend:
                status, headers, body = backend.request("GET", "/overlay")
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
                page = body.decode("utf-8")
                self.assertIsNone(re.search(r"%%[A-Z_]+%%", page))
                self.assertNotIn("edition:", page)

                parts = _PageParts()
                parts.feed(page)
                self.assertEqual(parts.title, self.PRODUCT_NAMES[edition])
                self.assertTrue(self.EDITION_ONLY[edition] <= parts.ids)
                self.assertFalse(self.EDITION_ONLY[other] & parts.ids)
                self.assertIn(f'"{edition}"', page)
                tool_scripts = [s for s in parts.scripts if "calibrate" in s or "train" in s]
                self.assertEqual(bool(tool_scripts), edition == "full")
                self.assertNotIn("unknown to this backend", backend.log())

    def test_policy_carries_the_nonce_of_its_page(self) -> None:
        with Backend(root=self.root, runtime_dir=self.temp) as backend:
            nonces = []
            for _ in range(2):
                _, headers, body = backend.request("GET", "/overlay")
                parts = _PageParts()
                parts.feed(body.decode("utf-8"))
                self.assertEqual(len(parts.script_nonces), 1)
                nonce = parts.script_nonces[0]
                policy = _directives(headers["content-security-policy"])
                self.assertIn(f"'nonce-{nonce}'", policy["script-src"])
                # The page must still reach this backend, on whatever port it was given.
                for source in (f"http://127.0.0.1:{backend.port}",
                               f"ws://127.0.0.1:{backend.port}"):
                    self.assertIn(source, policy["connect-src"])
                for directive, sources in _directives(SHELL_CSP).items():
                    self.assertTrue(set(sources) <= set(policy[directive]), directive)
                nonces.append(nonce)
            self.assertNotEqual(nonces[0], nonces[1])

    def test_broken_template_is_an_error_not_a_leak(self) -> None:
        (self.root / "overlay" / "index.html").write_text(
            "<p><!--edition:full--><b id=viewTrainBtn></b></p>")
        with Backend(root=self.root, runtime_dir=self.temp) as backend:
            status, _, body = backend.request("GET", "/overlay")
            self.assertEqual(status, 500)
            self.assertNotIn(b"viewTrainBtn", body)


class StaticFilesTest(TempDirTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.root = make_project_copy(self.temp, template_under_test())
        static = self.root / "server" / "static"
        (static / "probe.js").write_text("void 0;\n")
        (static / "probe.png").write_bytes(b"\x89PNG\r\n\x1a\n")
        (self.root / "server" / "secret.txt").write_text("outside the static folder")
        (static / "link-out").symlink_to(self.root / "server" / "secret.txt")

    def test_serves_assets_with_their_types(self) -> None:
        cases = [
            ("/static/app.css", "text/css; charset=utf-8"),
            ("/static/brand/die-colour.svg", "image/svg+xml"),
            ("/static/brand/favicon.ico", "image/x-icon"),
            ("/static/probe.js", "text/javascript; charset=utf-8"),
            ("/static/probe.png", "image/png"),
        ]
        with Backend(root=self.root, runtime_dir=self.temp) as backend:
            for path, content_type in cases:
                with self.subTest(path):
                    status, headers, body = backend.request("GET", path)
                    self.assertEqual((status, headers["content-type"]), (200, content_type))
                    self.assertTrue(body)

    def test_serves_every_script_the_page_loads(self) -> None:
        scripts = re.findall(r'<script src="(/static/[^"]+)"', template_under_test().read_text())
        self.assertTrue(scripts)
        with Backend(root=self.root, runtime_dir=self.temp) as backend:
            for path in scripts:
                with self.subTest(path):
                    status, headers, body = backend.request("GET", path)
                    self.assertEqual((status, headers["content-type"]),
                                     (200, "text/javascript; charset=utf-8"))
                    self.assertTrue(body)

    def test_refuses_paths_that_leave_the_static_folder(self) -> None:
        attempts = ["/static/../secret.txt", "/static/%2e%2e/secret.txt",
                    "/static/..%2fsecret.txt", "/static/brand/../../secret.txt",
                    "/static/link-out", f"/static/{self.root}/server/secret.txt",
                    "/static/%00", "/static/%ff"]
        with Backend(root=self.root, runtime_dir=self.temp) as backend:
            for path in attempts:
                with self.subTest(path):
                    status, body = split_reply(backend.exchange("GET", path))
                    self.assertEqual(status, 404)
                    self.assertNotIn(b"outside the static folder", body)


class LifetimeTest(TempDirTestCase):
    def test_quits_when_its_parent_is_gone(self) -> None:
        parent = subprocess.Popen(["sleep", "60"])
        self.addCleanup(parent.kill)
        backend = Backend(runtime_dir=self.temp, env={"BRINDLEMAR_PARENT_PID": str(parent.pid)})
        with backend:
            self.assertEqual(split_reply(backend.exchange("GET", "/health"))[0], 200)
            time.sleep(1.0)
            self.assertIsNone(backend.process.poll(), "quit while its parent still runs")
            parent.kill()
            parent.wait()
            self.assertEqual(backend.process.wait(20), 0)

    def test_refuses_a_port_it_cannot_have(self) -> None:
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            cases = [("not a number", "84x0"), ("taken", str(taken.getsockname()[1]))]
            for name, port in cases:
                with self.subTest(name):
                    backend = Backend(runtime_dir=self.temp,
                                      env={"BRINDLEMAR_SERVER_PORT": port})
                    code = backend.spawn().wait(20)
                    self.assertNotEqual(code, 0)
                    self.assertIn(port, backend.log())


if __name__ == "__main__":
    unittest.main()
