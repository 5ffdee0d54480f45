#!/usr/bin/env python3
"""Loopback API server for the suite benchmark.

Answers every GET with 200 and a small JSON body holding "ok" and an id, over
HTTP/1.1 with keep-alive. Binds 127.0.0.1 on a free port, prints its base
address on the first line of standard output, and ends by itself after
--lifetime seconds should whoever started it be killed first.
"""
import argparse
import http.server
import sys
import threading

BODY = b'{"id":"A-17","status":"ok","items":[1,2,3]}'


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lifetime", type=float, default=600)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    timer = threading.Timer(args.lifetime, server.shutdown)
    timer.daemon = True
    timer.start()
    print(f"http://127.0.0.1:{server.server_address[1]}", flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
