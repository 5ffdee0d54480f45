#!/usr/bin/python3
"""Serves the static pages of examples/login for the bundled web flow.

Serves on 127.0.0.1 only, on the given port (0, the default, picks a free
one), and prints its base address ("http://127.0.0.1:PORT") as its first line
of output. It stops on SIGTERM or SIGINT, or by itself after --lifetime
seconds (default 300), so a forgotten service never lingers.

    GET /login.html    the profile page: a Username field, a Save button
"""

import argparse
import functools
import os
import signal
import sys
import threading
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer

PAGES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "login")


class Handler(SimpleHTTPRequestHandler):
    # A silent client cannot hold a connection open for long.
    timeout = 5

    def log_message(self, fmt, *args):
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--lifetime", type=float, default=300.0)
    args = parser.parse_args()

    handler = functools.partial(Handler, directory=PAGES)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), handler)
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
