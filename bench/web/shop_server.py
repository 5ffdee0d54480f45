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
    GET  /receipt?order=H-N
                        a page of its own: the placed order's receipt, with a
                        feedback form that posts to /feedback; 404 for an
                        unknown order
    POST /feedback      the form's fields (order, comment), form-encoded ->
                        a page of its own that thanks for the comment

The one account is "clerk" with the password "s3cret". Prices are in cents
and the server computes the order total itself; "Express" delivery adds 490.
"""

import functools
import html
import itertools
import json
import os
import sys
import threading
from http.server import SimpleHTTPRequestHandler
from urllib.parse import parse_qs, urlsplit

from loopback import serve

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
# The placed orders by number, for their receipts; the oldest are dropped
# past this many.
ORDERS = {}
MAX_ORDERS = 1000

RECEIPT_PAGE = """<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Receipt {order}</title>
<style>body {{ font-family: sans-serif; margin: 2rem; }} label {{ margin-right: 0.5rem; }}</style></head>
<body>
  <h1>Receipt {order}</h1>
  <p id="receipt-lines">{lines} lines, delivery to {address}</p>
  <p id="receipt-total">Total: {total}</p>
  <form method="post" action="/feedback">
    <input type="hidden" name="order" value="{order}">
    <label for="comment">Comment</label><input id="comment" name="comment" autocomplete="off">
    <button type="submit" id="send-feedback">Send feedback</button>
  </form>
</body>
</html>
"""

THANKS_PAGE = """<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Feedback received</title>
<style>body {{ font-family: sans-serif; margin: 2rem; }}</style></head>
<body>
  <h1>Feedback received</h1>
  <p id="feedback">Order {order}, your comment: {comment}</p>
</body>
</html>
"""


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

    def page(self, status, text):
        body = text.encode()
        self.send_response(status)
        self.send_header("content-type", "text/html; charset=utf-8")
        self.send_header("content-length", str(len(body)))
        self.send_header("cache-control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def read_body(self):
        try:
            length = int(self.headers.get("content-length", "0"))
        except ValueError:
            return None
        if length < 0 or length > MAX_BODY:
            return None
        return self.rfile.read(length)

    def read_json(self):
        raw = self.read_body()
        if raw is None:
            return None
        try:
            doc = json.loads(raw or b"null")
        except ValueError:
            return None
        return doc if isinstance(doc, dict) else None

    def do_GET(self):
        url = urlsplit(self.path)
        if url.path == "/receipt":
            number = parse_qs(url.query).get("order", [""])[0]
            with ORDER_LOCK:
                order = ORDERS.get(number)
            if order is None:
                return self.page(404, "<!doctype html><title>No such order</title><h1>No such order</h1>")
            return self.page(200, RECEIPT_PAGE.format(
                order=html.escape(number), lines=order["lines"], address=html.escape(order["address"]),
                total="%.2f" % (order["cents"] / 100)))
        return super().do_GET()

    def do_POST(self):
        if self.path == "/feedback":
            return self.feedback()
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
            number = "H-%d" % next(ORDER_NUMBERS)
            ORDERS[number] = {"lines": len(lines), "cents": cents, "address": address.strip()}
            while len(ORDERS) > MAX_ORDERS:
                del ORDERS[next(iter(ORDERS))]
        return self.reply(200, {"order": number, "lines": len(lines), "cents": cents,
                                "address": address.strip()})

    def feedback(self):
        raw = self.read_body()
        try:
            fields = parse_qs(raw.decode("utf-8"), max_num_fields=8) if raw is not None else None
        except (UnicodeDecodeError, ValueError):
            fields = None
        if fields is None:
            return self.page(400, "<!doctype html><title>Bad request</title><h1>Bad request</h1>")
        order = fields.get("order", [""])[0]
        comment = fields.get("comment", [""])[0].strip()
        return self.page(200, THANKS_PAGE.format(order=html.escape(order), comment=html.escape(comment)))


def main():
    return serve(__doc__.splitlines()[0], functools.partial(Handler, directory=PAGES))


if __name__ == "__main__":
    sys.exit(main())
