"""A small HTTPS server for the updater's tests and benchmark.

Usage: https_server.py CERT KEY ROUTES LOG [PORT]

Binds 127.0.0.1 on PORT, or on a free port when it is 0 or not given, and prints "PORT <n>" on
its first line of output. Every request
is answered from the JSON object in ROUTES (read afresh each time), keyed by the request's path
and query:
  {"/x": {"status": 200, "body": "text" | "body_file": "path", "content_length": true,
          "headers": {"Name": "value"}, "hold_after": 1000, "hold_until": "path"}}
With "hold_after" and "hold_until", the first hold_after bytes are sent, then the rest waits
until the file hold_until exists (at most 20 seconds). With "cut_after", the connection closes
once that many bytes of the body are sent, whatever the length announced. Unknown paths get 404. Each request
appends one JSON line (path, accept, user_agent) to LOG before it is answered, and a held one
a second line (path, hold: "released" or "timed out") when the hold ends.

The server ends when its standard input closes, so it never outlives the test that started it.
"""

import http.server
import json
import os
import ssl
import sys
import threading
import time

CERT, KEY, ROUTES, LOG = sys.argv[1:5]
PORT = int(sys.argv[5]) if len(sys.argv) > 5 else 0
PIECE = 256 * 1024
HOLD_LIMIT_SECONDS = 20


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(ROUTES, encoding="utf-8") as f:
            route = json.load(f).get(self.path)
        entry = {
            "path": self.path,
            "accept": self.headers.get("Accept"),
            "user_agent": self.headers.get("User-Agent"),
        }
        if route is None:
            route = {"status": 404, "body": ""}
        log(entry)
        self.answer(route)

    def answer(self, route):
        body_file = route.get("body_file")
        if body_file:
            size = os.path.getsize(body_file)
            source = open(body_file, "rb")
        else:
            data = route.get("body", "").encode("utf-8")
            size = len(data)
            source = None
        self.send_response(route.get("status", 200))
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        if route.get("content_length", True):
            self.send_header("Content-Length", str(size))
        self.end_headers()
        hold_after = route.get("hold_after")
        cut_after = route.get("cut_after")
        if cut_after is not None:
            size = min(size, cut_after)
        hold = None
        sent = 0
        while sent < size:
            limit = PIECE if hold_after is None or sent >= hold_after else hold_after - sent
            limit = min(limit, size - sent)
            piece = source.read(limit) if source else data[sent:sent + limit]
            if not piece:
                break
            self.wfile.write(piece)
            self.wfile.flush()
            sent += len(piece)
            if hold_after is not None and hold is None and sent >= hold_after:
                hold = self.wait_for(route["hold_until"])
                log({"path": self.path, "hold": hold})
        if source:
            source.close()

    @staticmethod
    def wait_for(path):
        deadline = time.monotonic() + HOLD_LIMIT_SECONDS
        while time.monotonic() < deadline:
            if os.path.exists(path):
                return "released"
            time.sleep(0.01)
        return "timed out"


LOG_LOCK = threading.Lock()


def log(entry):
    with LOG_LOCK, open(LOG, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def end_with_stdin():
    sys.stdin.buffer.read()
    os._exit(0)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, context):
        super().__init__(("127.0.0.1", PORT), Handler)
        self.context = context

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread; a refused one ends it quietly.
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
            tls.unwrap()
        except (ssl.SSLError, OSError, ValueError):
            pass
        finally:
            tls.close()


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    server = Server(context)
    threading.Thread(target=end_with_stdin, daemon=True).start()
    print("PORT", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
