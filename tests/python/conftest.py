"""Shared fixtures of the Python module's tests."""

import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest


def _handler(bodies):
    """A request handler answering GET with the JSON document `bodies` holds
    for the path (200), else {"error": "not found"} (404)."""

    class Handler(BaseHTTPRequestHandler):
        timeout = 5

        def do_GET(self):
            doc = bodies.get(self.path)
            body = json.dumps(doc if doc is not None else {"error": "not found"}).encode()
            self.send_response(200 if doc is not None else 404)
            self.send_header("content-type", "application/json")
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    return Handler


@pytest.fixture
def json_service():
    """Starts a loopback HTTP service for `bodies` (path -> JSON document)
    and returns its base address; every service started is stopped when the
    test ends."""
    started = []

    def start(bodies):
        server = ThreadingHTTPServer(("127.0.0.1", 0), _handler(bodies))
        server.daemon_threads = True
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        started.append((server, thread))
        return "http://127.0.0.1:%d" % server.server_address[1]

    yield start
    for server, thread in started:
        server.shutdown()
        server.server_close()
        thread.join(5)
