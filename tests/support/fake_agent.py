#!/usr/bin/env python3
"""A fake AI agent for tests of the agent runner, the model-API proxy and
`doctor --agent`. It talks only to loopback addresses.

Usage: fake_agent.py MODE [options]

Modes:
  oneshot      makes --calls model calls (default 1) for $VORNSTEAD_PROMPT,
               printing each reply on standard output, then exits --exit.
  conversation answers $VORNSTEAD_PROMPT, then every {"prompt": ...} line
               of standard input, one model call each; exits at end of input.
  serve        an HTTP service on 127.0.0.1:--port: each POST {"prompt": ...}
               makes one model call and answers with the reply text.
  ignore       ignores the injected base URL and calls a fixed address where
               nothing listens; reports the failure on standard error.
  fail         writes --lines lines to standard error and exits --exit
               without any model call.
  hang         makes --calls model calls (a failed one ends them), then
               sleeps until killed.

Options:
  --calls N        model calls per prompt (a conversation of N turns)
  --anthropic      use the messages protocol (ANTHROPIC_BASE_URL)
  --stream         ask for an event stream and read it
  --exit CODE      exit code (default 0)
  --lines N        stderr lines of `fail`
  --port P         port of `serve`
  --once           `serve` answers one request, then exits
  --tool NAME      the first call offers this tool; a tool call in the reply
                   is answered with a tool result before the next call
  --parts          send each prompt as an array of content parts: the prompt,
                   an image, and the text "Answer briefly." (OpenAI form)
  --path P         post each model call to the base URL followed by P (such
                   as /responses) instead of the protocol's own path
"""
import argparse
import json
import os
import sys
import time
import urllib.error
import urllib.request

# Never route loopback calls through a proxy from the environment.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def post(url, body, headers):
    data = json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method="POST")
    req.add_header("content-type", "application/json")
    for k, v in headers.items():
        req.add_header(k, v)
    with OPENER.open(req, timeout=30) as resp:
        return resp.read().decode()


def read_stream(text, anthropic):
    """The reply text and tool calls of an event stream."""
    content, calls = "", []
    for line in text.split("\n"):
        if not line.startswith("data: ") or line == "data: [DONE]":
            continue
        ev = json.loads(line[6:])
        if anthropic:
            if ev.get("type") == "content_block_start" and ev["content_block"]["type"] == "tool_use":
                calls.append({"id": ev["content_block"]["id"], "name": ev["content_block"]["name"], "arguments": ""})
            if ev.get("type") == "content_block_delta":
                d = ev["delta"]
                if d["type"] == "text_delta":
                    content += d["text"]
                else:
                    calls[-1]["arguments"] += d["partial_json"]
        else:
            d = ev["choices"][0]["delta"]
            content += d.get("content") or ""
            for c in d.get("tool_calls") or []:
                calls.append({"id": c["id"], "name": c["function"]["name"], "arguments": c["function"]["arguments"]})
    return content, calls


class Model:
    def __init__(self, args, base_override=None):
        self.args = args
        self.anthropic = args.anthropic
        if self.anthropic:
            base = base_override or os.environ.get("ANTHROPIC_BASE_URL", "https://api.anthropic.invalid")
            self.url = base.rstrip("/") + "/v1/messages"
            self.headers = {"x-api-key": os.environ.get("ANTHROPIC_API_KEY", "")}
        else:
            base = base_override or os.environ.get("OPENAI_BASE_URL", "https://api.openai.invalid/v1")
            self.url = base.rstrip("/") + "/chat/completions"
            self.headers = {"authorization": "Bearer " + os.environ.get("OPENAI_API_KEY", "")}
        if args.path:
            self.url = base.rstrip("/") + args.path
        self.messages = []

    def call(self, offer_tool):
        body = {"model": "fake-model", "messages": self.messages}
        if self.args.stream:
            body["stream"] = True
        if offer_tool and self.args.tool:
            if self.anthropic:
                body["tools"] = [{"name": self.args.tool, "input_schema": {"type": "object"}}]
            else:
                body["tools"] = [{"type": "function", "function": {"name": self.args.tool, "parameters": {}}}]
        if self.anthropic:
            body["max_tokens"] = 64
        text = post(self.url, body, self.headers)
        if self.args.stream:
            return read_stream(text, self.anthropic)
        reply = json.loads(text)
        if self.anthropic:
            content = "".join(b.get("text", "") for b in reply["content"] if b["type"] == "text")
            calls = [{"id": b["id"], "name": b["name"], "arguments": json.dumps(b["input"])}
                     for b in reply["content"] if b["type"] == "tool_use"]
            return content, calls
        msg = reply["choices"][0]["message"]
        calls = [{"id": c["id"], "name": c["function"]["name"], "arguments": c["function"]["arguments"]}
                 for c in msg.get("tool_calls") or []]
        return msg.get("content") or "", calls

    def turn(self, prompt, calls):
        """Up to `calls` model calls for one prompt; the last reply's text."""
        if self.args.parts and not self.anthropic:
            self.messages.append({"role": "user", "content": [
                {"type": "text", "text": prompt},
                {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}},
                {"type": "text", "text": "Answer briefly."}]})
        else:
            self.messages.append({"role": "user", "content": prompt})
        content = ""
        for i in range(calls):
            content, tool_calls = self.call(i == 0)
            if self.anthropic:
                blocks = ([{"type": "text", "text": content}] if content else []) + [
                    {"type": "tool_use", "id": c["id"], "name": c["name"], "input": json.loads(c["arguments"] or "{}")}
                    for c in tool_calls]
                self.messages.append({"role": "assistant", "content": blocks or content})
                if tool_calls:
                    self.messages.append({"role": "user", "content": [
                        {"type": "tool_result", "tool_use_id": c["id"], "content": "live result"} for c in tool_calls]})
                elif i + 1 < calls:
                    self.messages.append({"role": "user", "content": "go on"})
            else:
                m = {"role": "assistant", "content": content or None}
                if tool_calls:
                    m["tool_calls"] = [{"id": c["id"], "type": "function",
                                        "function": {"name": c["name"], "arguments": c["arguments"]}} for c in tool_calls]
                self.messages.append(m)
                for c in tool_calls:
                    self.messages.append({"role": "tool", "tool_call_id": c["id"], "content": "live result"})
                if not tool_calls and i + 1 < calls:
                    self.messages.append({"role": "user", "content": "go on"})
        return content


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode")
    p.add_argument("--calls", type=int, default=1)
    p.add_argument("--anthropic", action="store_true")
    p.add_argument("--stream", action="store_true")
    p.add_argument("--exit", type=int, default=0)
    p.add_argument("--lines", type=int, default=0)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--tool", default="")
    p.add_argument("--once", action="store_true")
    p.add_argument("--parts", action="store_true")
    p.add_argument("--path", default="")
    args = p.parse_args()
    prompt = os.environ.get("VORNSTEAD_PROMPT", "")

    try:
        if args.mode == "oneshot":
            print(Model(args).turn(prompt, args.calls), flush=True)
        elif args.mode == "conversation":
            model = Model(args)
            print(model.turn(prompt, args.calls), flush=True)
            for line in sys.stdin:
                if line.strip():
                    print(model.turn(json.loads(line)["prompt"], args.calls), flush=True)
        elif args.mode == "serve":
            import http.server

            class Handler(http.server.BaseHTTPRequestHandler):
                def do_POST(self):
                    n = int(self.headers.get("content-length", "0"))
                    asked = json.loads(self.rfile.read(n))["prompt"]
                    reply = Model(args).turn(asked, args.calls).encode()
                    self.send_response(200)
                    self.send_header("content-length", str(len(reply)))
                    self.end_headers()
                    self.wfile.write(reply)

                def log_message(self, *a):
                    pass

            server = http.server.HTTPServer(("127.0.0.1", args.port), Handler)
            if args.once:
                server.handle_request()
            else:
                server.serve_forever()
        elif args.mode == "ignore":
            Model(args, base_override="http://127.0.0.1:9/v1").turn(prompt, 1)
        elif args.mode == "fail":
            for i in range(args.lines):
                print("failure line %d" % (i + 1), file=sys.stderr)
        elif args.mode == "hang":
            if args.calls:
                try:
                    Model(args).turn(prompt, args.calls)
                except (urllib.error.URLError, OSError) as e:
                    print("model call failed: %s" % e, file=sys.stderr, flush=True)
            print("waiting for more", file=sys.stderr, flush=True)
            while True:
                time.sleep(1)
    except (urllib.error.URLError, OSError) as e:
        print("model call failed: %s" % e, file=sys.stderr)
        sys.exit(1)
    sys.exit(args.exit)


if __name__ == "__main__":
    main()
