#!/usr/bin/python3
"""A stand-in for a real model API, for the bundled agent example.

Serves the OpenAI chat-completions protocol on 127.0.0.1 only, on the given
port (0, the default, picks a free one), and prints its base address
("http://127.0.0.1:PORT/v1") as its first line of output. Every call is
answered with a greeting that quotes the last user message. It stops on
SIGTERM or SIGINT, or by itself after --lifetime seconds (default 300).

    POST /v1/chat/completions   {"choices": [{"message": {...}}], ...}
"""

import argparse
import json
import signal
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def reply_to(request):
    said = ""
    for message in request.get("messages") or []:
        if message.get("role") == "user" and isinstance(message.get("content"), str):
            said = message["content"]
    return {
        "id": "chatcmpl-example",
        "object": "chat.completion",
        "model": request.get("model") or "example-model",
        "choices": [{
            "index": 0,
            "message": {"role": "assistant", "content": "Hello! You asked: %s" % said},
            "finish_reason": "stop",
        }],
    }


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

    def do_POST(self):
        length = int(self.headers.get("content-length") or 0)
        try:
            request = json.loads(self.rfile.read(length) or b"{}")
        except ValueError:
            self._send(400, {"error": {"message": "the body is not JSON", "type": "invalid_request_error"}})
            return
        if self.path.split("?", 1)[0].endswith("/chat/completions"):
            self._send(200, reply_to(request))
        else:
            self._send(404, {"error": {"message": "not found", "type": "invalid_request_error"}})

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
    print("http://127.0.0.1:%d/v1" % server.server_address[1], flush=True)
    stop.wait(args.lifetime)
    server.shutdown()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
