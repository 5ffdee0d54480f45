#!/usr/bin/python3
"""A tiny order service for the bundled example flow.

Serves on 127.0.0.1 only, on the given port (0, the default, picks a free
one), and prints its base address ("http://127.0.0.1:PORT") as its first line
of output. It stops on SIGTERM or SIGINT, or by itself after --lifetime
seconds (default 300), so a forgotten service never lingers.

    GET /health        {"status": "ok", "version": "1.4.2"}
    GET /orders        {"orders": [{"id": "A-17", ...}, {"id": "B-02", ...}]}
    GET /orders/<id>   the order, or 404
"""

import argparse
import json
import signal
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ORDERS = [
    {"id": "A-17", "status": "open", "total": "12.50"},
    {"id": "B-02", "status": "shipped", "total": "7.00"},
]


class Handler(BaseHTTPRequestHandler):
    # A silent client cannot hold a connection open for long.
    timeout = 5

    def _send(self, status, doc):
        body = json.dumps(doc).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/health":
            self._send(200, {"status": "ok", "version": "1.4.2"})
        elif path == "/orders":
            self._send(200, {"orders": ORDERS})
        elif path.startswith("/orders/"):
            wanted = path[len("/orders/"):]
            for order in ORDERS:
                if order["id"] == wanted:
                    self._send(200, order)
                    return
            self._send(404, {"error": "no such order"})
        else:
            self._send(404, {"error": "not found"})

    def log_message(self, fmt, *args):
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--lifetime", type=float, default=300.0)
    args = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("http://127.0.0.1:%d" % server.server_address[1], flush=True)
    stop.wait(args.lifetime)
    server.shutdown()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
