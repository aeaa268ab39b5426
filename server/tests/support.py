"""Runs the real backend as a child process and talks to it the way the shell does."""

import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Optional

from server.product import PRODUCT_FILE

PROJECT_ROOT = Path(__file__).resolve().parents[2]
FIXTURES = Path(__file__).resolve().parent / "fixtures"
REAL_TEMPLATE = PROJECT_ROOT / "overlay" / "index.html"

START_TIMEOUT_S = 20.0
STOP_TIMEOUT_S = 20.0
_LISTENING = re.compile(r"listening on http://127\.0\.0\.1:(\d+)")


def template_under_test() -> Path:
    """The project's page template once it is there, else the fixture in its image."""
    return REAL_TEMPLATE if REAL_TEMPLATE.is_file() else FIXTURES / "overlay.html"


def make_project_copy(parent: Path, template: Path) -> Path:
    """A project root of its own holding this backend and `template`, so a test can add
    files around it without touching the checkout."""
    root = parent / "project"
    shutil.copytree(PROJECT_ROOT / "server", root / "server",
                    ignore=shutil.ignore_patterns("__pycache__", "tests"))
    (root / "overlay").mkdir(parents=True)
    shutil.copyfile(template, root / "overlay" / "index.html")
    # The shell's product facts and its icon, which the backend reads.
    (root / "shell" / "config").mkdir(parents=True)
    shutil.copyfile(PRODUCT_FILE, root / "shell" / "config" / "product.json")
    (root / "shell" / "icons").mkdir()
    shutil.copyfile(PROJECT_ROOT / "shell" / "icons" / "icon.ico", root / "shell" / "icons" / "icon.ico")
    return root


class Backend:
    """One backend process on a port of its choosing, with its own runtime folder."""

    def __init__(self, *args: str, runtime_dir: Path, root: Path = PROJECT_ROOT,
                 port: int = 0, env: Optional[dict[str, str]] = None) -> None:
        self.args = args
        self.runtime_dir = runtime_dir
        self.root = root
        self.requested_port = port
        self.extra_env = env or {}
        self.port = 0
        self.process: Optional[subprocess.Popen[bytes]] = None
        fd, name = tempfile.mkstemp(dir=runtime_dir, prefix="backend-", suffix=".log")
        os.close(fd)
        self.log_path = Path(name)

    def environment(self) -> dict[str, str]:
        env = {k: v for k, v in os.environ.items() if not k.startswith("BRINDLEMAR_")}
        env.update({
            "BRINDLEMAR_SERVER_PORT": str(self.requested_port),
            "BRINDLEMAR_RUNTIME_DIR": str(self.runtime_dir),
            "PYTHONDONTWRITEBYTECODE": "1",
        })
        env.update(self.extra_env)
        return env

    def spawn(self) -> subprocess.Popen[bytes]:
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(
                [sys.executable, "-m", "server.run", *self.args], cwd=self.root,
                env=self.environment(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=log)
        return self.process

    def log(self) -> str:
        return self.log_path.read_text(errors="replace")

    def start(self) -> "Backend":
        process = self.spawn()
        deadline = time.monotonic() + START_TIMEOUT_S
        while time.monotonic() < deadline:
            found = _LISTENING.search(self.log())
            if found:
                self.port = int(found.group(1))
                return self
            if process.poll() is not None:
                break
            time.sleep(0.02)
        self.kill()
        raise AssertionError(f"backend did not come up; its output:\n{self.log()}")

    def stop(self) -> int:
        """SIGTERM, as the shell's supervisor would; returns the exit code."""
        assert self.process is not None
        self.process.send_signal(signal.SIGTERM)
        return self.process.wait(STOP_TIMEOUT_S)

    def kill(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def __enter__(self) -> "Backend":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.kill()

    def request(self, method: str, path: str, body: Optional[bytes] = None,
                headers: Optional[dict[str, str]] = None) -> tuple[int, dict[str, str], bytes]:
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            reply = connection.getresponse()
            return reply.status, {k.lower(): v for k, v in reply.getheaders()}, reply.read()
        finally:
            connection.close()

    def exchange(self, method: str, path: str, body: Optional[bytes] = None) -> bytes:
        """One request written the way the shell writes it, read until the backend closes."""
        head = f"{method} {path} HTTP/1.0\r\nHost: 127.0.0.1:{self.port}\r\n"
        if body is not None:
            head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
        return self.raw(head.encode() + b"Connection: close\r\n\r\n" + (body or b""))

    def raw(self, data: bytes) -> bytes:
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as sock:
            sock.sendall(data)
            chunks = []
            while chunk := sock.recv(65536):
                chunks.append(chunk)
        return b"".join(chunks)


def split_reply(reply: bytes) -> tuple[int, bytes]:
    """Status and body the way the shell's reply parser reads them."""
    head, separator, body = reply.partition(b"\r\n\r\n")
    assert separator, f"reply without an empty line: {reply!r}"
    return int(head.split()[1]), body
