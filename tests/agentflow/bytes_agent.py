#!/usr/bin/env python3
"""A fake AI agent that keeps the exact bytes its MCP servers sent it.

For each server the flow wires (the stdio server `docs` through
VORNSTEAD_MCP_SERVER_DOCS, the HTTP server `web` through
VORNSTEAD_MCP_URL_WEB), it initialises the server, calls the tool `lookup`
and the tool `fail`, and keeps every byte it read: the stdio lines, the HTTP
answer bodies and, for `web`, the first frame of the server-push stream it
opens after initialising. It writes those bytes to received-{mode}.txt in
its working directory (mode: VORNSTEAD_MCP_MODE) and puts them into the one
model call it makes at OPENAI_BASE_URL, so a replay that hands it other
bytes than the recording did diverges. It prints the model's reply. It
talks only to loopback addresses and its own child.
"""
import http.client
import json
import os
import shlex
import subprocess
import sys
import urllib.parse
import urllib.request

OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def stdio_bytes(command):
    server = subprocess.Popen(shlex.split(command), stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    got = b""
    calls = [("initialize", {"protocolVersion": "2025-03-26"}),
             ("tools/call", {"name": "lookup", "arguments": {"q": "guide"}}),
             ("tools/call", {"name": "fail", "arguments": {}})]
    for rid, (method, params) in enumerate(calls, start=1):
        line = json.dumps({"jsonrpc": "2.0", "id": rid, "method": method, "params": params}) + "\n"
        server.stdin.write(line.encode())
        server.stdin.flush()
        while True:
            answer = server.stdout.readline()
            if not answer:
                raise RuntimeError("the MCP server closed before answering %s" % method)
            got += answer
            msg = json.loads(answer)
            if msg.get("id") == rid and "method" not in msg:
                break
    server.stdin.close()
    server.wait(timeout=30)
    return got


def http_bytes(url):
    parts = urllib.parse.urlsplit(url)
    got = b""
    session = None

    def post(body):
        nonlocal session
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30)
        headers = {"content-type": "application/json", "accept": "application/json, text/event-stream"}
        if session:
            headers["mcp-session-id"] = session
        conn.request("POST", parts.path, json.dumps(body), headers)
        resp = conn.getresponse()
        session = resp.getheader("mcp-session-id") or session
        data = resp.read()
        conn.close()
        return data

    got += post({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-03-26"}})
    got += post({"jsonrpc": "2.0", "method": "notifications/initialized"})
    # The first frame of the server-push stream, then the stream is left.
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30)
    conn.request("GET", parts.path, headers={"accept": "text/event-stream"})
    resp = conn.getresponse()
    seen_data = False
    while True:
        line = resp.fp.readline()
        if not line:
            break
        got += line
        if line.startswith(b"data:"):
            seen_data = True
        elif line.strip() == b"" and seen_data:
            break
    conn.close()
    got += post({"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                 "params": {"name": "lookup", "arguments": {"q": "guide"}}})
    got += post({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "fail", "arguments": {}}})
    return got


def main():
    received = b""
    if "VORNSTEAD_MCP_SERVER_DOCS" in os.environ:
        received += stdio_bytes(os.environ["VORNSTEAD_MCP_SERVER_DOCS"])
    if "VORNSTEAD_MCP_URL_WEB" in os.environ:
        received += http_bytes(os.environ["VORNSTEAD_MCP_URL_WEB"])
    with open("received-%s.txt" % os.environ.get("VORNSTEAD_MCP_MODE", "none"), "wb") as f:
        f.write(received)

    body = json.dumps({"model": "fake-model", "messages": [
        {"role": "user", "content": os.environ.get("VORNSTEAD_PROMPT", "")},
        {"role": "user", "content": "the tools sent:\n" + received.decode()}]}).encode()
    req = urllib.request.Request(os.environ["OPENAI_BASE_URL"].rstrip("/") + "/chat/completions", data=body,
                                 method="POST")
    req.add_header("content-type", "application/json")
    with OPENER.open(req, timeout=30) as resp:
        print(json.loads(resp.read())["choices"][0]["message"]["content"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
