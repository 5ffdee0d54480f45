// An agent on LlamaIndex.TS: the agent workflow of `@llamaindex/workflow`
// over the chat-completions model of `@llamaindex/openai`, run as a stream
// of workflow events, with the memory server's tools, listed through the
// MCP SDK over stdio, as its function tools (`@llamaindex/core`). Before
// the model runs it notes its session (the token of its environment) in
// the memory server itself. It fails on any tool error.
import { fail, loggedFetch, mcpCommand, need, require, sessionEntities, systemPrompt } from './common.mjs';

const { agent, agentStreamEvent, agentToolCallResultEvent, stopAgentEvent } = require('@llamaindex/workflow');
const { openai } = require('@llamaindex/openai');
const { FunctionTool } = require('@llamaindex/core/tools');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const server = mcpCommand('MEMORY');
let client = null;
let tools = [];
if (server) {
  client = new Client({ name: 'llamaindex-agent', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ ...server, env: { ...process.env } }));
  const call = async (name, args) => {
    const result = await client.callTool({ name, arguments: args });
    need(!result.isError, `${name} failed: ${JSON.stringify(result)}`);
    return result.content.map((c) => c.text ?? '').join('');
  };
  await call('create_entities', sessionEntities);
  const { tools: listed } = await client.listTools();
  tools = listed.map((t) =>
    FunctionTool.from((input) => call(t.name, input), {
      name: t.name,
      description: t.description ?? '',
      parameters: t.inputSchema,
    }),
  );
}

const llm = openai({
  model: 'gpt-test',
  apiKey: process.env.OPENAI_API_KEY,
  baseURL: process.env.OPENAI_BASE_URL,
  maxRetries: 0,
  additionalSessionOptions: { fetch: loggedFetch },
});
const notes = agent({ llm, tools, systemPrompt });
let text = '';
let stopped = false;
try {
  for await (const event of notes.runStream(process.env.VORNSTEAD_PROMPT)) {
    if (agentStreamEvent.include(event)) text += event.data.delta;
    if (agentToolCallResultEvent.include(event))
      need(!event.data.toolOutput.isError, `${event.data.toolName} failed: ${JSON.stringify(event.data.toolOutput)}`);
    if (stopAgentEvent.include(event)) stopped = true;
  }
} catch (e) {
  fail(`the agent failed: ${e}`);
}
need(stopped, 'the workflow ended without its stop event');
console.log(text);
await client?.close();
