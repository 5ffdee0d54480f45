#!/usr/bin/env python3
"""A fake AI agent with one stdio MCP server, for the agent-flow tests.

It starts the server named by VORNSTEAD_MCP_SERVER_DOCS (a command line),
initialises it, calls its `echo` tool with the prompt (and the value of
DOCS_TOKEN, when set, after it), then asks the model at OPENAI_BASE_URL once
with the tool's answer and prints the reply. With MCP_CLOSE=term it ends the
server with SIGTERM, as some client libraries do, instead of closing its
input. An error answer of the server ends it with status 1. It talks only
to loopback addresses and its own child.
"""
import json
import os
import shlex
import subprocess
import sys
import urllib.request


def call(server, rid, method, params):
    server.stdin.write(json.dumps({"jsonrpc": "2.0", "id": rid, "method": method, "params": params}) + "\n")
    server.stdin.flush()
    for line in server.stdout:
        msg = json.loads(line)
        if msg.get("id") == rid and "method" not in msg:
            return msg
    raise RuntimeError("the MCP server closed before answering %s" % method)


def main():
    prompt = os.environ.get("VORNSTEAD_PROMPT", "")
    server = subprocess.Popen(shlex.split(os.environ["VORNSTEAD_MCP_SERVER_DOCS"]), stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    call(server, 1, "initialize", {"protocolVersion": "2025-03-26"})
    text = prompt + (" " + os.environ["DOCS_TOKEN"] if os.environ.get("DOCS_TOKEN") else "")
    answer = call(server, 2, "tools/call", {"name": "echo", "arguments": {"text": text}})
    if os.environ.get("MCP_CLOSE") == "term":
        server.terminate()
    else:
        server.stdin.close()
    server.wait(timeout=30)
    if "result" not in answer:
        print("the MCP server answered an error: %s" % json.dumps(answer), file=sys.stderr)
        return 1
    found = answer["result"]["content"][0]["text"]

    body = json.dumps({"model": "fake-model", "messages": [
        {"role": "user", "content": prompt}, {"role": "user", "content": "the docs say " + found}]}).encode()
    req = urllib.request.Request(os.environ["OPENAI_BASE_URL"].rstrip("/") + "/chat/completions", data=body,
                                 method="POST")
    req.add_header("content-type", "application/json")
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(req, timeout=30) as resp:
        print(json.loads(resp.read())["choices"][0]["message"]["content"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
