#!/usr/bin/env python3
"""A small coding agent for the agent-flow tests, built the way real coding
agents talk to their model.

It sends a long fixed system prompt that ends with the date it was given,
the prompt of $VORNSTEAD_PROMPT (with a picture after it, given --attach),
and offers the tools `read` and `shell`. It runs every tool call of a reply
and sends the results in one go, then asks again, until a reply calls no
tool; it prints the last reply's text.

- read {"path": P}: the file P under --root. A .png file is answered as
  coding agents answer it: a tool result of the picture and a line of
  text; any other file as its text.
- shell {"command": C}: a long fixed transcript ending with the process
  group it was given (--pgid), as a coding agent's shell tool reports it.

Options:
  --anthropic     the messages protocol at $ANTHROPIC_BASE_URL; otherwise
                  chat completions at $OPENAI_BASE_URL
  --stream        ask for event streams and read them
  --root DIR      where the tools' paths and --attach are read
  --attach FILE   a picture sent with the prompt
  --order ORDER   "reverse": the results of one reply's calls are sent in
                  reverse order, as tools that finish out of order are
  --join          assistant messages that share a reply id are joined into
                  one (with their results), as some coding agents do
  --date TEXT     the date the system prompt names
  --pgid N        the process group the shell tool reports

It talks only to loopback addresses.
"""
import argparse
import base64
import json
import os
import sys
import urllib.request

OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))

SYSTEM = ("You are a careful coding agent working in a user's repository. Read files before you change them, "
          "run the project's own commands to check your work, keep every change small and explain what you did "
          "in one or two sentences when you are done. Never guess at file contents.\nToday's date: ")
SHELL_OUTPUT = ("Command: {command}\nDirectory: (root)\nOutput: total 12\ndrwxr-xr-x 2 dev dev 4096 a.txt\n"
                "drwxr-xr-x 2 dev dev 4096 b.txt\n-rw-r--r-- 1 dev dev  120 picture.png\n"
                "Error: (none)\nExit Code: 0\nSignal: (none)\nBackground PIDs: (none)\nProcess Group PGID: {pgid}")


def post(url, body, headers):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST")
    req.add_header("content-type", "application/json")
    for k, v in headers.items():
        req.add_header(k, v)
    with OPENER.open(req, timeout=30) as resp:
        return resp.read().decode()


def read_reply(text, anthropic, stream):
    """The reply's id, text and tool calls ({id, name, input})."""
    if not stream:
        reply = json.loads(text)
        if anthropic:
            return (reply["id"], "".join(b["text"] for b in reply["content"] if b["type"] == "text"),
                    [{"id": b["id"], "name": b["name"], "input": b["input"]}
                     for b in reply["content"] if b["type"] == "tool_use"])
        msg = reply["choices"][0]["message"]
        return (reply["id"], msg.get("content") or "",
                [{"id": c["id"], "name": c["function"]["name"], "input": json.loads(c["function"]["arguments"])}
                 for c in msg.get("tool_calls") or []])
    rid, content, calls, partial = "", "", [], []
    for line in text.split("\n"):
        if not line.startswith("data: ") or line == "data: [DONE]":
            continue
        ev = json.loads(line[6:])
        if anthropic:
            if ev["type"] == "message_start":
                rid = ev["message"]["id"]
            elif ev["type"] == "content_block_start" and ev["content_block"]["type"] == "tool_use":
                calls.append({"id": ev["content_block"]["id"], "name": ev["content_block"]["name"]})
                partial.append("")
            elif ev["type"] == "content_block_delta":
                if ev["delta"]["type"] == "text_delta":
                    content += ev["delta"]["text"]
                else:
                    partial[-1] += ev["delta"]["partial_json"]
        else:
            rid = ev.get("id", rid)
            for choice in ev.get("choices") or []:
                d = choice["delta"]
                content += d.get("content") or ""
                for c in d.get("tool_calls") or []:
                    calls.append({"id": c["id"], "name": c["function"]["name"]})
                    partial.append(c["function"]["arguments"])
    for call, args in zip(calls, partial):
        call["input"] = json.loads(args or "{}")
    return rid, content, calls


class Agent:
    def __init__(self, args):
        self.args = args
        self.root = args.root
        # The conversation, protocol-neutral: {"role": "user", "text", "pictures"},
        # {"role": "assistant", "id", "text", "calls"} and {"role": "results", "results"}.
        self.conversation = []

    def picture(self, path):
        with open(os.path.join(self.root, path), "rb") as f:
            return base64.b64encode(f.read()).decode()

    def run_tool(self, call):
        """The result of a call: {"id", "text", "picture" (base64 or None)}."""
        if call["name"] == "read":
            path = call["input"]["path"]
            if path.endswith(".png"):
                return {"id": call["id"], "text": "Read image %s" % path, "picture": self.picture(path)}
            with open(os.path.join(self.root, path)) as f:
                return {"id": call["id"], "text": f.read(), "picture": None}
        return {"id": call["id"], "picture": None,
                "text": SHELL_OUTPUT.format(command=call["input"].get("command", ""), pgid=self.args.pgid)}

    def add_reply(self, rid, text, calls, results):
        """The reply and its results, joined into an earlier reply of the same id when --join asks."""
        if self.args.join:
            for i, m in enumerate(self.conversation):
                if m["role"] == "assistant" and m["id"] == rid:
                    m["text"] += text
                    m["calls"] += calls
                    if results:
                        following = self.conversation[i + 1] if i + 1 < len(self.conversation) else None
                        if following and following["role"] == "results":
                            following["results"] += results
                        else:
                            self.conversation.insert(i + 1, {"role": "results", "results": results})
                    return
        self.conversation.append({"role": "assistant", "id": rid, "text": text, "calls": calls})
        if results:
            self.conversation.append({"role": "results", "results": results})

    def anthropic_messages(self):
        out = []
        for m in self.conversation:
            if m["role"] == "user":
                blocks = [{"type": "text", "text": m["text"]}] + [
                    {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": p}}
                    for p in m["pictures"]]
                out.append({"role": "user", "content": blocks if m["pictures"] else m["text"]})
            elif m["role"] == "assistant":
                blocks = ([{"type": "text", "text": m["text"]}] if m["text"] else []) + [
                    {"type": "tool_use", "id": c["id"], "name": c["name"], "input": c["input"]} for c in m["calls"]]
                out.append({"role": "assistant", "content": blocks})
            else:
                blocks = []
                for r in m["results"]:
                    content = r["text"]
                    if r["picture"]:
                        content = [{"type": "image", "source": {"type": "base64", "media_type": "image/png",
                                                                "data": r["picture"]}},
                                   {"type": "text", "text": r["text"]}]
                    blocks.append({"type": "tool_result", "tool_use_id": r["id"], "content": content})
                out.append({"role": "user", "content": blocks})
        return out

    def openai_messages(self):
        out = [{"role": "system", "content": SYSTEM + self.args.date}]
        for m in self.conversation:
            if m["role"] == "user":
                parts = [{"type": "text", "text": m["text"]}] + [
                    {"type": "image_url", "image_url": {"url": "data:image/png;base64," + p}} for p in m["pictures"]]
                out.append({"role": "user", "content": parts if m["pictures"] else m["text"]})
            elif m["role"] == "assistant":
                msg = {"role": "assistant", "content": m["text"] or None}
                if m["calls"]:
                    msg["tool_calls"] = [{"id": c["id"], "type": "function", "function": {
                        "name": c["name"], "arguments": json.dumps(c["input"])}} for c in m["calls"]]
                out.append(msg)
            else:
                for r in m["results"]:
                    content = r["text"]
                    if r["picture"]:
                        content = [{"type": "text", "text": r["text"]},
                                   {"type": "image_url", "image_url": {"url": "data:image/png;base64," + r["picture"]}}]
                    out.append({"role": "tool", "tool_call_id": r["id"], "content": content})
        return out

    def call(self):
        a = self.args
        if a.anthropic:
            url = os.environ["ANTHROPIC_BASE_URL"].rstrip("/") + "/v1/messages?beta=true"
            headers = {"x-api-key": os.environ.get("ANTHROPIC_API_KEY", ""), "anthropic-version": "2023-06-01"}
            tools = [{"name": n, "input_schema": {"type": "object"}} for n in ("read", "shell")]
            body = {"model": "claude-test", "max_tokens": 1024, "system": SYSTEM + a.date,
                    "messages": self.anthropic_messages(), "tools": tools}
        else:
            url = os.environ["OPENAI_BASE_URL"].rstrip("/") + "/chat/completions"
            headers = {"authorization": "Bearer " + os.environ.get("OPENAI_API_KEY", "")}
            tools = [{"type": "function", "function": {"name": n, "parameters": {"type": "object"}}}
                     for n in ("read", "shell")]
            body = {"model": "qwen-test", "messages": self.openai_messages(), "tools": tools}
            if a.stream:
                body["stream_options"] = {"include_usage": True}
        if a.stream:
            body["stream"] = True
        return read_reply(post(url, body, headers), a.anthropic, a.stream)

    def work(self, prompt):
        pictures = [self.picture(self.args.attach)] if self.args.attach else []
        self.conversation.append({"role": "user", "text": prompt, "pictures": pictures})
        for _ in range(20):
            rid, text, calls = self.call()
            results = [self.run_tool(c) for c in calls]
            if self.args.order == "reverse":
                results.reverse()
            self.add_reply(rid, text, calls, results)
            if not calls:
                return text
        raise RuntimeError("the model kept calling tools")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--anthropic", action="store_true")
    p.add_argument("--stream", action="store_true")
    p.add_argument("--root", default=".")
    p.add_argument("--attach", default="")
    p.add_argument("--order", default="forward")
    p.add_argument("--join", action="store_true")
    p.add_argument("--date", default="2025-06-01")
    p.add_argument("--pgid", default="4027")
    args = p.parse_args()
    try:
        print(Agent(args).work(os.environ.get("VORNSTEAD_PROMPT", "")), flush=True)
    except (OSError, ValueError, KeyError) as e:
        print("the agent failed: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
