// An agent on the official MCP TypeScript SDK, for the agent-flow tests.
//
// It reaches two stdio servers through vornstead's stand-ins (the command
// lines in VORNSTEAD_MCP_SERVER_EVERYTHING and VORNSTEAD_MCP_SERVER_MEMORY)
// and, when VORNSTEAD_MCP_URL_WEB is set, one HTTP server. From
// `everything` it waits for the tool list change the server announces once
// initialised and runs its long-running tool with a progress token; from
// `memory` it stores one entity and reads the graph back; from `web` it runs
// the long-running tool again. What it saw (progress notifications, list
// changes, every error the SDK reported) goes to seen-{mode}.txt in its
// working folder and into its one model call at OPENAI_BASE_URL, so a replay
// that hands it something else diverges; it prints the model's reply and
// ends with status 1 when the SDK reported an error. It imports the SDK
// from the node_modules folder beside it and talks only to loopback
// addresses and its own children.
import { writeFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { ToolListChangedNotificationSchema } from "@modelcontextprotocol/sdk/types.js";

const problems = [];

// `"exe" mcp-stdio --server NAME`: the program, quoted, and its words.
function words(command) {
  const quoted = command.match(/^"([^"]*)"\s+(.*)$/);
  return quoted ? [quoted[1], ...quoted[2].split(/\s+/)] : command.split(/\s+/);
}

// Errors while closing are left out: closing aborts the HTTP server-push
// stream, which a replay answering at once may not even have opened yet.
function client(name) {
  const c = new Client({ name: "sdk-agent", version: "1.0.0" });
  c.onerror = (e) => {
    if (!c.closing) problems.push(`${name}: ${e.message}`);
  };
  c.finish = async () => {
    c.closing = true;
    await c.close();
  };
  return c;
}

function stdio(name, env = {}) {
  const [command, ...args] = words(process.env[`VORNSTEAD_MCP_SERVER_${name.toUpperCase()}`]);
  // The SDK hands a server only a few variables by default; the stand-in
  // needs the agent's.
  return new StdioClientTransport({ command, args, env: { ...process.env, ...env }, stderr: "inherit" });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function longRun(c) {
  let progress = 0;
  await c.callTool({ name: "trigger-long-running-operation", arguments: { duration: 0.3, steps: 2 } }, undefined, {
    onprogress: () => progress++,
  });
  return progress;
}

async function everything() {
  const c = client("everything");
  let changes = 0;
  let changed;
  const seen = new Promise((resolve) => (changed = resolve));
  c.setNotificationHandler(ToolListChangedNotificationSchema, () => {
    changes++;
    changed();
  });
  await c.connect(stdio("everything"));
  await Promise.race([seen, sleep(5000)]);
  const progress = await longRun(c);
  await c.finish();
  return `everything: progress=${progress} list_changed=${changes > 0}`;
}

async function memory() {
  const c = client("memory");
  await c.connect(stdio("memory", { MEMORY_FILE_PATH: `${process.cwd()}/memory.jsonl` }));
  await c.callTool({
    name: "create_entities",
    arguments: { entities: [{ name: "vornstead", entityType: "project", observations: ["replays agents"] }] },
  });
  const graph = await c.callTool({ name: "read_graph", arguments: {} });
  await c.finish();
  return `memory: ${graph.content[0].text.includes("replays agents") ? "kept" : "lost"}`;
}

async function web() {
  const url = process.env.VORNSTEAD_MCP_URL_WEB;
  if (!url) return "";
  const c = client("web");
  await c.connect(new StreamableHTTPClientTransport(new URL(url)));
  const progress = await longRun(c);
  await c.finish();
  return `web: progress=${progress}`;
}

async function main() {
  const found = [await everything(), await memory(), await web()].filter((s) => s);
  found.push(`problems: ${problems.length ? problems.join("; ") : "none"}`);
  const text = found.join("\n");
  writeFileSync(`seen-${process.env.VORNSTEAD_MCP_MODE}.txt`, text + "\n");
  const answer = await fetch(`${process.env.OPENAI_BASE_URL.replace(/\/$/, "")}/chat/completions`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ model: "fake-model", messages: [{ role: "user", content: text }] }),
  });
  console.log((await answer.json()).choices[0].message.content);
  return problems.length ? 1 : 0;
}

main().then(
  (code) => process.exit(code),
  (e) => {
    console.error(`sdk agent: ${e.stack}`);
    process.exit(1);
  },
);
