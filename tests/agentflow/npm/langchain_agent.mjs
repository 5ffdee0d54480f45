// An agent on LangChain JS: a LangGraph ReAct agent over `@langchain/openai`
// (or with PROVIDER=anthropic `@langchain/anthropic`), streaming with usage,
// and the tools of the flow's MCP servers through `@langchain/mcp-adapters`:
// the memory server over stdio and, when the flow wires one, the `web`
// server over Streamable HTTP. Before the model runs it notes its session
// (the token of its environment) in the memory server itself. It checks
// the usage of every answer and fails on any tool error.
import { fail, loggedFetch, mcpCommand, need, require, sessionEntities, systemPrompt } from './common.mjs';

const { ChatOpenAI } = require('@langchain/openai');
const { ChatAnthropic } = require('@langchain/anthropic');
const { MultiServerMCPClient } = require('@langchain/mcp-adapters');
const { createReactAgent } = require('@langchain/langgraph/prebuilt');

const servers = {};
const memory = mcpCommand('MEMORY');
if (memory) servers.memory = { transport: 'stdio', ...memory, env: { ...process.env } };
if (process.env.VORNSTEAD_MCP_URL_WEB) servers.web = { transport: 'http', url: process.env.VORNSTEAD_MCP_URL_WEB };
const client = Object.keys(servers).length
  ? new MultiServerMCPClient({ mcpServers: servers, throwOnLoadError: true })
  : null;
const tools = client ? await client.getTools() : [];
if (memory) {
  const create = tools.find((t) => t.name === 'create_entities');
  need(create, `no create_entities among ${tools.map((t) => t.name)}`);
  await create.invoke(sessionEntities);
}

const llm =
  process.env.PROVIDER === 'anthropic'
    ? new ChatAnthropic({ model: 'claude-test', maxRetries: 0, clientOptions: { fetch: loggedFetch } })
    : new ChatOpenAI({ model: 'gpt-test', streamUsage: true, maxRetries: 0, configuration: { fetch: loggedFetch } });
const agent = createReactAgent({ llm, tools, prompt: systemPrompt });
// Streamed as LangGraph streams an agent: the model's answers token by
// token ("messages") beside the graph's state ("values"). (A plain
// invoke() of a streaming ChatOpenAI estimates its token counts with
// js-tiktoken, which downloads its ranks from the network.)
let out;
try {
  const input = { messages: [{ role: 'user', content: process.env.VORNSTEAD_PROMPT }] };
  for await (const [mode, chunk] of await agent.stream(input, { streamMode: ['values', 'messages'] }))
    if (mode === 'values') out = chunk;
} catch (e) {
  fail(`the agent failed: ${e}`);
}
for (const m of out.messages) {
  if (m.getType() === 'ai') need(typeof m.usage_metadata?.input_tokens === 'number', 'an answer without usage');
  if (m.getType() === 'tool') need(m.status !== 'error', `${m.name} failed: ${JSON.stringify(m.content)}`);
}
const last = out.messages.filter((m) => m.getType() === 'ai').at(-1);
console.log(typeof last?.content === 'string' ? last.content : JSON.stringify(last?.content));
await client?.close();
