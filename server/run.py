"""Entry of the development backend: `python -m server.run [--edition E] [--version V]`."""

import argparse
import os
import signal
import sys
from typing import Optional

from server import paths, product
from server.app import LOOPBACK, Build, OverlayServer
from server.parent_watch import parent_pid_from_env, watch_parent
from server.render import EDITIONS
from server.settings import SettingsStore

# The shell this backend stands in for, by its product facts. A shell refuses to share a backend
# that reports another edition or version.
SHELL_EDITION = product.EDITION
SHELL_VERSION = product.VERSION
DEFAULT_PORT = 8420


def parse_args(argv: Optional[list[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="python -m server.run",
                                     description="Development backend of the overlay.")
    parser.add_argument("--edition", choices=EDITIONS, default=SHELL_EDITION,
                        help=f"edition reported by /health (default {SHELL_EDITION})")
    version = parser.add_mutually_exclusive_group()
    version.add_argument("--version", default=SHELL_VERSION, metavar="TEXT",
                         help=f"version reported by /health (default {SHELL_VERSION})")
    version.add_argument("--no-version", action="store_true",
                         help="report no version in /health")
    return parser.parse_args(argv)


def port_from_env() -> int:
    """BRINDLEMAR_SERVER_PORT, 8420 when unset; 0 asks for any free port."""
    text = os.environ.get("BRINDLEMAR_SERVER_PORT")
    if text is None:
        return DEFAULT_PORT
    if not (text.isascii() and text.isdigit()) or int(text) > 65535:
        raise SystemExit(f"[devserver] BRINDLEMAR_SERVER_PORT={text!r} is not a port number")
    return int(text)


def _terminate(_signum: int, _frame: object) -> None:
    # Unwinds serve_forever on the main thread; the finally below closes the socket.
    raise SystemExit(0)


def main(argv: Optional[list[str]] = None) -> int:
    args = parse_args(argv)
    build = Build(args.edition, None if args.no_version else args.version)
    port = port_from_env()
    settings = SettingsStore(paths.state_dir())
    try:
        server = OverlayServer(port, build, settings)
    except OSError as error:
        print(f"[devserver] cannot listen on {LOOPBACK}:{port}: {error.strerror or error}",
              file=sys.stderr)
        return 1
    signal.signal(signal.SIGTERM, _terminate)
    parent = parent_pid_from_env()
    if parent is not None:
        # shutdown() must come from another thread than the one in serve_forever.
        watch_parent(parent, server.shutdown)
    version = build.version if build.version is not None else "none"
    print(f"[devserver] listening on http://{LOOPBACK}:{server.port} "
          f"(edition {build.edition}, version {version})", file=sys.stderr, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
