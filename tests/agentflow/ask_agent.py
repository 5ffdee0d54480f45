#!/usr/bin/env python3
"""A fake AI agent whose one MCP call makes its server ask something back.

It initialises its one MCP server (the stdio server started from
VORNSTEAD_MCP_SERVER_DOCS, or the HTTP server at VORNSTEAD_MCP_URL_WEB),
calls the tool `ask`, writes what it got on standard error and exits 1, as
an agent does whose MCP client gives up on a request it cannot serve. It
never calls the model. It talks only to loopback addresses and its own
child.
"""
import json
import os
import shlex
import subprocess
import sys
import urllib.request

OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))
CALLS = [("initialize", {"protocolVersion": "2025-03-26"}), ("tools/call", {"name": "ask", "arguments": {}})]


def over_stdio(command):
    server = subprocess.Popen(shlex.split(command), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    got = []
    for rid, (method, params) in enumerate(CALLS, start=1):
        server.stdin.write(json.dumps({"jsonrpc": "2.0", "id": rid, "method": method, "params": params}) + "\n")
        server.stdin.flush()
        for line in server.stdout:
            got.append(line.strip())
            msg = json.loads(line)
            if msg.get("id") == rid and "method" not in msg:
                break
    server.stdin.close()
    server.wait(timeout=30)
    return got


def over_http(url):
    got = []
    for rid, (method, params) in enumerate(CALLS, start=1):
        body = json.dumps({"jsonrpc": "2.0", "id": rid, "method": method, "params": params}).encode()
        req = urllib.request.Request(url, data=body, method="POST")
        req.add_header("content-type", "application/json")
        req.add_header("accept", "application/json, text/event-stream")
        with OPENER.open(req, timeout=30) as resp:
            got.append(resp.read().decode().strip())
    return got


def main():
    if os.environ.get("VORNSTEAD_MCP_SERVER_DOCS"):
        got = over_stdio(os.environ["VORNSTEAD_MCP_SERVER_DOCS"])
    else:
        got = over_http(os.environ["VORNSTEAD_MCP_URL_WEB"])
    print("the MCP server asked for something this agent cannot give: %s" % got[-1], file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
