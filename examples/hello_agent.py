#!/usr/bin/python3
"""A very small AI agent for the bundled agent example.

It sends the task in VORNSTEAD_PROMPT to the model at OPENAI_BASE_URL (chat
completions, with OPENAI_API_KEY as its key) and prints the model's answer.
When vornstead runs it, both variables point at vornstead's local model
proxy, which records the conversation or answers it from the recording.
"""

import json
import os
import sys
import urllib.request


def main():
    base = os.environ.get("OPENAI_BASE_URL", "https://api.openai.com/v1").rstrip("/")
    body = json.dumps({
        "model": "example-model",
        "messages": [
            {"role": "system", "content": "You are a friendly greeter."},
            {"role": "user", "content": os.environ.get("VORNSTEAD_PROMPT", "")},
        ],
    }).encode()
    request = urllib.request.Request(base + "/chat/completions", data=body, method="POST")
    request.add_header("content-type", "application/json")
    request.add_header("authorization", "Bearer " + os.environ.get("OPENAI_API_KEY", ""))
    # Loopback calls never go through a proxy from the environment.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(request, timeout=60) as response:
        answer = json.loads(response.read())
    print(answer["choices"][0]["message"]["content"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
