#!/usr/bin/python3
"""Serves the shop page of the web replay benchmark on loopback.

Serves on 127.0.0.1 only, on the given port (0, the default, picks a free
one), and prints its base address ("http://127.0.0.1:PORT") as its first line
of output. It stops on SIGTERM or SIGINT, or by itself after --lifetime
seconds (default 600), so a forgotten server never lingers.

    GET  /shop.html     the shop: sign-in form, products, order, checkout
    POST /api/signin    {"user", "password"} -> {"user", "products"}; 401 on a
                        wrong password
    POST /api/orders    {"lines": [{"sku", "quantity"}], "address", "delivery"}
                        -> {"order", "lines", "cents", "address"}; 400 on an
                        unknown product or an empty order

The one account is "clerk" with the password "s3cret". Prices are in cents
and the server computes the order total itself; "Express" delivery adds 490.
"""

import argparse
import functools
import itertools
import json
import os
import signal
import sys
import threading
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer

PAGES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "shop")
ACCOUNTS = {"clerk": "s3cret"}
PRODUCTS = [
    {"sku": "mug", "name": "Blue mug", "cents": 850},
    {"sku": "teapot", "name": "Teapot", "cents": 2400},
    {"sku": "tea", "name": "Green tea", "cents": 450},
]
EXPRESS_CENTS = 490
# Bodies past this size are refused unread.
MAX_BODY = 64 * 1024
ORDER_NUMBERS = itertools.count(1001)
ORDER_LOCK = threading.Lock()


class Handler(SimpleHTTPRequestHandler):
    # A silent client cannot hold a connection open for long.
    timeout = 5

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, doc):
        body = json.dumps(doc).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.send_header("cache-control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def read_json(self):
        try:
            length = int(self.headers.get("content-length", "0"))
        except ValueError:
            return None
        if length < 0 or length > MAX_BODY:
            return None
        try:
            doc = json.loads(self.rfile.read(length) or b"null")
        except ValueError:
            return None
        return doc if isinstance(doc, dict) else None

    def do_POST(self):
        doc = self.read_json()
        if doc is None:
            return self.reply(400, {"error": "the request body is not a JSON object"})
        if self.path == "/api/signin":
            return self.sign_in(doc)
        if self.path == "/api/orders":
            return self.place_order(doc)
        return self.reply(404, {"error": "no such endpoint"})

    def sign_in(self, doc):
        user = doc.get("user")
        if not isinstance(user, str) or ACCOUNTS.get(user) != doc.get("password"):
            return self.reply(401, {"error": "Unknown user or wrong password"})
        return self.reply(200, {"user": user, "products": PRODUCTS})

    def place_order(self, doc):
        by_sku = {p["sku"]: p for p in PRODUCTS}
        lines = doc.get("lines")
        if not isinstance(lines, list) or not lines:
            return self.reply(400, {"error": "The order is empty"})
        cents = 0
        for line in lines:
            product = by_sku.get(line.get("sku")) if isinstance(line, dict) else None
            quantity = line.get("quantity") if isinstance(line, dict) else None
            if product is None or not isinstance(quantity, int) or not 1 <= quantity <= 99:
                return self.reply(400, {"error": "The order has an unknown product or quantity"})
            cents += product["cents"] * quantity
        if doc.get("delivery") == "Express":
            cents += EXPRESS_CENTS
        address = doc.get("address")
        if not isinstance(address, str) or not address.strip():
            return self.reply(400, {"error": "Enter a delivery address"})
        with ORDER_LOCK:
            number = next(ORDER_NUMBERS)
        return self.reply(200, {"order": "H-%d" % number, "lines": len(lines), "cents": cents,
                                "address": address.strip()})


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--lifetime", type=float, default=600.0)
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
