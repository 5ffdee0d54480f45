#!/usr/bin/python3
"""Serves the pages of the stalled-image web benchmark on loopback.

Serves on 127.0.0.1 only, on the given port (0, the default, picks a free
one), and prints its base address ("http://127.0.0.1:PORT") as its first line
of output. It stops on SIGTERM or SIGINT, or by itself after --lifetime
seconds (default 600), so a forgotten server never lingers.

    GET /start.html     a link "Next page" to /welcome.html
    GET /welcome.html   "Welcome back", an image from /avatar.png, and a
                        button "Go" that writes "Clicked it"
    GET /avatar.png     accepted and never answered: the connection stays
                        open, silent, until the client closes it or the
                        server stops (an avatar host out of reach)
"""

import sys
import threading
from http.server import BaseHTTPRequestHandler
from urllib.parse import urlsplit

from loopback import send_html, serve

START = b"""<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Start</title></head>
<body><h1>Start</h1><p><a href="/welcome.html">Next page</a></p></body>
</html>
"""

WELCOME = b"""<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Welcome</title></head>
<body>
  <h1>Welcome back</h1>
  <img src="/avatar.png" alt="" width="48" height="48">
  <button id="go">Go</button>
  <p id="out"></p>
  <script>
    document.getElementById('go').addEventListener('click', () => {
      document.getElementById('out').textContent = 'Clicked it';
    });
  </script>
</body>
</html>
"""

PAGES = {"/start.html": START, "/welcome.html": WELCOME}

stopping = threading.Event()


class Handler(BaseHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        path = urlsplit(self.path).path
        if path == "/avatar.png":
            # Never answers; ends when the server stops or the client goes.
            self.close_connection = True
            self.connection.settimeout(1.0)
            while not stopping.is_set():
                try:
                    if not self.connection.recv(1024):
                        return
                except TimeoutError:
                    continue
                except OSError:
                    return
            return
        body = PAGES.get(path)
        if body is None:
            self.send_error(404)
            return
        send_html(self, body)


def main():
    return serve(__doc__.splitlines()[0], Handler, stopping)


if __name__ == "__main__":
    sys.exit(main())
