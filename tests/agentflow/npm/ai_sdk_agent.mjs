// An agent on the AI SDK (`ai` 6): `streamText` with the chat-completions
// model of `@ai-sdk/openai` (`openai.chat`), or with PROVIDER=anthropic the
// messages model of `@ai-sdk/anthropic`, and the memory server's tools
// through `@ai-sdk/mcp`, whose close() ends its stdio server with SIGTERM.
// Before the model runs it notes its session (the token of its
// environment) in the memory server itself. It reads the usage the SDK
// sums over the steps of its stream.
import { fail, loggedFetch, mcpCommand, need, require, sessionEntities, systemPrompt } from './common.mjs';

const { streamText, stepCountIs } = require('ai');
const { createOpenAI } = require('@ai-sdk/openai');
const { createAnthropic } = require('@ai-sdk/anthropic');
const { createMCPClient } = require('@ai-sdk/mcp');
const { Experimental_StdioMCPTransport } = require('@ai-sdk/mcp/mcp-stdio');

const server = mcpCommand('MEMORY');
const mcp = server
  ? await createMCPClient({ transport: new Experimental_StdioMCPTransport({ ...server, env: { ...process.env } }) })
  : null;
const tools = mcp ? await mcp.tools() : {};
if (mcp) {
  const noted = await tools.create_entities.execute(sessionEntities, { toolCallId: 'session', messages: [] });
  need(!noted.isError, `noting the session failed: ${JSON.stringify(noted)}`);
}

const model =
  process.env.PROVIDER === 'anthropic'
    ? createAnthropic({ fetch: loggedFetch })('claude-test')
    : createOpenAI({ fetch: loggedFetch }).chat('gpt-test');
let failure;
const result = streamText({
  model,
  system: systemPrompt,
  prompt: process.env.VORNSTEAD_PROMPT,
  tools,
  maxOutputTokens: 256,
  stopWhen: stepCountIs(5),
  // A refusal of the proxy is final; the SDK would otherwise send it again.
  maxRetries: 0,
  onError: ({ error }) => {
    failure = error;
  },
});
let text;
try {
  text = await result.text;
} catch (e) {
  fail(`the model call failed: ${failure ?? e}`);
}
if (failure) fail(`the model call failed: ${failure}`);
const usage = await result.totalUsage;
need(typeof usage.inputTokens === 'number', `no usage in the streamed answers: ${JSON.stringify(usage)}`);
for (const step of await result.steps)
  for (const part of step.content) {
    need(part.type !== 'tool-error', `${part.toolName} failed: ${part.error}`);
    if (part.type === 'tool-result') need(!part.output?.isError, `${part.toolName} failed: ${JSON.stringify(part.output)}`);
  }
console.log(text);
await mcp?.close();
