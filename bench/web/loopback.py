"""What the web benchmarks' loopback servers share: the command line, the
serving, the stop, and an HTML answer.

Each server is run as a script from this folder (which puts the folder on
the module path) with `--port` (default a free one) and `--lifetime`
seconds (default 600). It prints its base address on the first line of its
output, and stops on SIGTERM or SIGINT, when the process that started it
ends (a script killed before it could stop the server), or by itself at the
end of its lifetime.
"""
import argparse
import os
import signal
import threading
from http.server import ThreadingHTTPServer


def serve(description, handler, stopping=None):
    """Serves `handler` (a request handler class, or a factory of one) on
    127.0.0.1 until a stop signal or the end of the lifetime; sets
    `stopping` (an Event, made here when none is given) on the way out, so
    that requests held open can end. Returns 0, the process's exit code."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--lifetime", type=float, default=600.0)
    args = parser.parse_args()

    stopping = stopping or threading.Event()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), handler)
    server.daemon_threads = True
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stopping.set())
    threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Thread(target=watch_parent, args=(stopping,), daemon=True).start()
    print("http://127.0.0.1:%d" % server.server_address[1], flush=True)
    stopping.wait(args.lifetime)
    stopping.set()
    server.shutdown()
    server.server_close()
    return 0


def watch_parent(stopping):
    """Sets `stopping` once the process that started this one has ended (this
    process is then handed to another parent), looking twice a second."""
    parent = os.getppid()
    while not stopping.wait(0.5):
        if os.getppid() != parent:
            stopping.set()


def send_html(handler, body):
    """Answers the request `handler` holds with the HTML `body` (bytes),
    never cached."""
    handler.send_response(200)
    handler.send_header("content-type", "text/html; charset=utf-8")
    handler.send_header("content-length", str(len(body)))
    handler.send_header("cache-control", "no-store")
    handler.end_headers()
    handler.wfile.write(body)
