#!/usr/bin/python3
"""Serves the order-list pages of the long-page web benchmark on loopback.

Serves on 127.0.0.1 only, on the given port (0, the default, picks a free
one), and prints its base address ("http://127.0.0.1:PORT") as its first line
of output. It stops on SIGTERM or SIGINT, or by itself after --lifetime
seconds (default 600), so a forgotten server never lingers.

    GET /orders.html?rows=N   a heading, a note form whose Save writes
                              "Saved note " and the note into <p id="msg">,
                              and a table of N orders (five cells and a link
                              a row); N from 0 to 100000, default 100
"""

import sys
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, urlsplit

from loopback import send_html, serve

MAX_ROWS = 100000
STATES = ("open", "paid", "shipped")

HEAD = """<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Orders</title>
<style>body { font-family: sans-serif; margin: 2rem; } td, th { padding: 0 0.5rem; }</style></head>
<body>
  <h1>Orders</h1>
  <form id="note-form">
    <label for="n">Note</label> <input id="n" autocomplete="off"> <button>Save</button>
  </form>
  <p id="msg"></p>
  <table>
    <thead><tr><th>Order</th><th>Customer</th><th>State</th><th>Total</th><th></th></tr></thead>
    <tbody>
"""

TAIL = """    </tbody>
  </table>
  <script>
    document.getElementById('note-form').addEventListener('submit', e => {
      e.preventDefault();
      document.getElementById('msg').textContent = 'Saved note ' + document.getElementById('n').value;
      document.getElementById('n').value = '';
    });
  </script>
</body>
</html>
"""


def page(rows):
    parts = [HEAD]
    for i in range(1, rows + 1):
        parts.append(
            '      <tr><td>ORD-%05d</td><td>Customer number %d of the list</td><td>%s</td>'
            '<td>%d.%02d</td><td><a href="#o%d">Open</a></td></tr>\n'
            % (i, i, STATES[i % 3], 7 + i // 100, i % 100, i))
    parts.append(TAIL)
    return "".join(parts).encode()


class Handler(BaseHTTPRequestHandler):
    # A silent client cannot hold a connection open for long.
    timeout = 5

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        url = urlsplit(self.path)
        if url.path != "/orders.html":
            self.send_error(404)
            return
        try:
            rows = int(parse_qs(url.query).get("rows", ["100"])[0])
        except ValueError:
            rows = -1
        if not 0 <= rows <= MAX_ROWS:
            self.send_error(400, "rows must be a whole number from 0 to %d" % MAX_ROWS)
            return
        body = page(rows)
        send_html(self, body)


def main():
    return serve(__doc__.splitlines()[0], Handler)


if __name__ == "__main__":
    sys.exit(main())
