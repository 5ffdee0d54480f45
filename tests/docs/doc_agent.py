#!/usr/bin/env python3
"""The AI agent that the documentation's agent flows test: a small loop over
the chat-completions protocol that runs the tool calls the model asks for.
It talks only to the addresses vornstead hands it.

Usage: doc_agent.py [--base-var NAME] [--mcp TOOL=SERVER]... [--conversation]

- The model's base URL (with /v1) is in $OPENAI_BASE_URL, or in the
  variable --base-var names.
- The task is $VORNSTEAD_PROMPT. With --conversation every further line of
  standard input, {"prompt": ...}, continues the same conversation.
- A tool named by --mcp is called on that MCP server, through the command
  in $VORNSTEAD_MCP_SERVER_<SERVER> (vornstead's stand-in), started once and
  spoken to in JSON-RPC lines. Any other tool answers {"done": TOOL} itself.
- The answer to each task is printed on one line.
"""
import argparse
import json
import os
import shlex
import subprocess
import sys
import urllib.request

# Loopback calls never go through a proxy from the environment.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class McpServer:
    def __init__(self, name):
        command = os.environ["VORNSTEAD_MCP_SERVER_" + name.upper()]
        self.proc = subprocess.Popen(shlex.split(command), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.next_id = 0
        self.request("initialize", {"protocolVersion": "2025-03-26", "capabilities": {},
                                    "clientInfo": {"name": "doc-agent", "version": "1"}})
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def send(self, message):
        self.proc.stdin.write(json.dumps(message) + "\n")
        self.proc.stdin.flush()

    def request(self, method, params):
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})
        while True:
            answer = json.loads(self.proc.stdout.readline())
            if answer.get("id") == self.next_id:
                return answer

    def call(self, tool, arguments):
        answer = self.request("tools/call", {"name": tool, "arguments": arguments})
        return json.dumps(answer.get("result", answer.get("error")))

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


class Agent:
    def __init__(self, base, mcp_tools):
        self.url = base.rstrip("/") + "/chat/completions"
        self.mcp_tools = mcp_tools
        self.servers = {}
        self.messages = [{"role": "system", "content": "You are a support agent."}]

    def model(self):
        body = json.dumps({"model": "doc-model", "messages": self.messages}).encode()
        request = urllib.request.Request(self.url, data=body, method="POST")
        request.add_header("content-type", "application/json")
        request.add_header("authorization", "Bearer " + os.environ.get("OPENAI_API_KEY", ""))
        with OPENER.open(request, timeout=60) as response:
            return json.loads(response.read())["choices"][0]["message"]

    def run_tool(self, tool, arguments):
        server = self.mcp_tools.get(tool)
        if server is None:
            return json.dumps({"done": tool})
        if server not in self.servers:
            self.servers[server] = McpServer(server)
        return self.servers[server].call(tool, arguments)

    def task(self, prompt):
        self.messages.append({"role": "user", "content": prompt})
        while True:
            message = self.model()
            calls = message.get("tool_calls") or []
            self.messages.append({"role": "assistant", "content": message.get("content"), **(
                {"tool_calls": calls} if calls else {})})
            if not calls:
                return message.get("content") or ""
            for call in calls:
                result = self.run_tool(call["function"]["name"], json.loads(call["function"]["arguments"] or "{}"))
                self.messages.append({"role": "tool", "tool_call_id": call["id"], "content": result})

    def close(self):
        for server in self.servers.values():
            server.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--base-var", default="OPENAI_BASE_URL")
    parser.add_argument("--mcp", action="append", default=[])
    parser.add_argument("--conversation", action="store_true")
    args = parser.parse_args()
    agent = Agent(os.environ[args.base_var], dict(pair.split("=", 1) for pair in args.mcp))
    print(agent.task(os.environ.get("VORNSTEAD_PROMPT", "")), flush=True)
    if args.conversation:
        for line in sys.stdin:
            if line.strip():
                print(agent.task(json.loads(line)["prompt"]), flush=True)
    agent.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
