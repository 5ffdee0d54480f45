// An agent on the OpenAI Agents SDK (`@openai/agents`) set to chat
// completions (with API=responses it keeps the SDK's default, the Responses
// API), streaming its run, with the memory server's tools through the
// SDK's own stdio MCP server. Before the model runs it notes its session
// (the token of its environment) in the memory server itself. It checks
// the usage the run sums up.
import { fail, loggedFetch, mcpCommand, need, require, sessionEntities, systemPrompt } from './common.mjs';

const { Agent, run, MCPServerStdio, setOpenAIAPI, setDefaultOpenAIClient, setTracingDisabled } =
  require('@openai/agents');
const OpenAI = require('openai').default;

setTracingDisabled(true);
setDefaultOpenAIClient(new OpenAI({ fetch: loggedFetch, maxRetries: 0 }));
if (process.env.API !== 'responses') setOpenAIAPI('chat_completions');

const memory = mcpCommand('MEMORY');
// The SDK gives an MCP server 5 s to answer each request; the stand-in and
// the server it starts can take longer to come up on a busy machine.
const server = memory ? new MCPServerStdio({ ...memory, env: { ...process.env }, clientSessionTimeoutSeconds: 60 }) : null;
if (server) {
  await server.connect();
  await server.callTool('create_entities', sessionEntities);
}
const agent = new Agent({ name: 'notes', instructions: systemPrompt, model: 'gpt-test', mcpServers: server ? [server] : [] });
let result;
try {
  result = await run(agent, process.env.VORNSTEAD_PROMPT, { stream: true });
  for await (const _ of result.toStream());
  await result.completed;
} catch (e) {
  fail(`the run failed: ${e}`);
}
need(result.state.usage.requests > 0 && typeof result.state.usage.inputTokens === 'number', 'a run without usage');
console.log(result.finalOutput);
await server?.close();
