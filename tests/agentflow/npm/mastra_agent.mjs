// An agent on Mastra (`@mastra/core` 0.24): an Agent on an OpenAI-compatible
// model (its model router given OPENAI_BASE_URL as the address), streamed,
// with the memory server's tools through `@mastra/mcp` over stdio. Mastra
// names each MCP tool after its server, so the model sees
// memory_create_entities where the server has create_entities. When the
// flow wires the reference server over Streamable HTTP (`web`), it reads two
// of its documents at once (`Promise.all` of two reads) and hands their
// first lines to the model with the prompt. Before the model runs it notes
// its session (the token of its environment) in the memory server itself.
// It offers the model its tools in name order and fails on any tool error.
import { fail, mcpCommand, need, require, sessionEntities, systemPrompt } from './common.mjs';

const { Agent } = require('@mastra/core/agent');
const { MCPClient } = require('@mastra/mcp');

const servers = {};
const memory = mcpCommand('MEMORY');
if (memory) servers.memory = { ...memory, env: { ...process.env } };
if (process.env.VORNSTEAD_MCP_URL_WEB) servers.web = { url: new URL(process.env.VORNSTEAD_MCP_URL_WEB) };
const mcp = Object.keys(servers).length ? new MCPClient({ servers, timeout: 20000 }) : null;
// MCPClient lists the tools of several servers in the order the servers
// answered; the agent offers them in name order, the same on every run.
const tools = mcp ? Object.fromEntries(Object.entries(await mcp.getTools()).sort(([a], [b]) => (a < b ? -1 : 1))) : {};
if (memory) {
  const create = tools.memory_create_entities;
  need(create, `no memory_create_entities among ${Object.keys(tools)}`);
  const noted = await create.execute({ context: sessionEntities });
  need(!noted?.isError && !noted?.error, `noting the session failed: ${JSON.stringify(noted)}`);
}
let documents = '';
if (servers.web) {
  const docs = ['architecture.md', 'extension.md'];
  const read = await Promise.all(docs.map((d) => mcp.resources.read('web', `demo://resource/static/document/${d}`)));
  documents = read.map((r, i) => `\n${docs[i]}: ${(r.contents[0]?.text ?? '').split('\n')[0]}`).join('');
}

const agent = new Agent({
  name: 'notes',
  instructions: systemPrompt,
  model: { id: 'openai/gpt-test', url: process.env.OPENAI_BASE_URL, apiKey: process.env.OPENAI_API_KEY },
  tools,
});
let text = '';
let stream;
try {
  stream = await agent.stream(process.env.VORNSTEAD_PROMPT + documents, { maxSteps: 5, maxRetries: 0 });
  for await (const chunk of stream.fullStream) {
    if (chunk.type === 'text-delta') text += chunk.payload.text;
    if (chunk.type === 'tool-error') fail(`${chunk.payload.toolName} failed: ${chunk.payload.error}`);
    if (chunk.type === 'tool-result' && chunk.payload.result?.isError)
      fail(`${chunk.payload.toolName} failed: ${JSON.stringify(chunk.payload.result)}`);
    if (chunk.type === 'error') fail(`the model call failed: ${chunk.payload.error}`);
  }
} catch (e) {
  fail(`the agent failed: ${e}`);
}
console.log(text);
await mcp?.disconnect();
