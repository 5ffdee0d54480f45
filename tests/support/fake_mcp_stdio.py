#!/usr/bin/env python3
"""A stdio MCP server for tests: one JSON-RPC message per line.

Answers are written with spaces and members out of key order, so a relay
that rewrites them instead of passing them on byte for byte is visible.

  initialize            -> a result echoing the protocolVersion
  tools/call echo       -> a progress notification, then the arguments as text
  tools/call fail       -> a JSON-RPC error response
  tools/call ask        -> a server-initiated request, then a result
  tools/call hold       -> its result only after the next request's answer
  exit                  -> the server exits without answering
  anything else         -> {"ok": true}
Notifications and non-JSON lines from the client are ignored.
"""
import json
import sys


def send(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


held = None  # the id of a `hold` call not yet answered

for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    try:
        msg = json.loads(line)
    except ValueError:
        continue
    if not isinstance(msg, dict) or "id" not in msg:
        continue
    rid = json.dumps(msg["id"])
    method = msg.get("method")
    params = msg.get("params") or {}
    if method == "exit":
        sys.exit(0)
    if method == "initialize":
        version = json.dumps(params.get("protocolVersion"))
        send('{"jsonrpc": "2.0", "id": %s, "result": {"protocolVersion": %s, "serverInfo": {"name": "fake"}}}'
             % (rid, version))
    elif method == "tools/call" and params.get("name") == "echo":
        send('{"jsonrpc": "2.0", "method": "notifications/progress", "params": {"progress": 1}}')
        text = json.dumps(json.dumps(params.get("arguments"), sort_keys=True))
        send('{"jsonrpc": "2.0", "id": %s, "result": {"isError": false, "content": [{"type": "text", "text": %s}]}}'
             % (rid, text))
    elif method == "tools/call" and params.get("name") == "fail":
        send('{"jsonrpc": "2.0", "id": %s, "error": {"code": -32601, "message": "no such tool"}}' % rid)
    elif method == "tools/call" and params.get("name") == "hold":
        held = rid
        continue
    elif method == "tools/call" and params.get("name") == "ask":
        send('{"jsonrpc": "2.0", "id": "srv-1", "method": "sampling/createMessage", "params": {}}')
        send('{"jsonrpc": "2.0", "id": %s, "result": {"content": []}}' % rid)
    else:
        send('{"jsonrpc": "2.0", "id": %s, "result": {"ok": true}}' % rid)
    if held is not None and held != rid:
        send('{"jsonrpc": "2.0", "id": %s, "result": {"held": true}}' % held)
        held = None
