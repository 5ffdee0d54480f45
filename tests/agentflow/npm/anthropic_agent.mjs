// An agent on the official `@anthropic-ai/sdk` client: it counts its
// prompt's tokens first (a call the proxy refuses, as it records only
// generations), then runs messages with the memory server's tools,
// streaming every call after the first, and continues an answer that
// stopped at max_tokens.
import { callTool, fail, loggedFetch, memoryServer, need, require, systemPrompt } from './common.mjs';

const Anthropic = require('@anthropic-ai/sdk').default;
const client = new Anthropic({ fetch: loggedFetch });
const mcp = await memoryServer();
const tools = mcp
  ? (await mcp.listTools()).tools.map((t) => ({ name: t.name, description: t.description, input_schema: t.inputSchema }))
  : undefined;
const messages = [{ role: 'user', content: process.env.VORNSTEAD_PROMPT }];
const request = () => ({ model: 'claude-test', max_tokens: 256, system: systemPrompt, messages, tools });

try {
  const counted = await client.messages.countTokens({ model: 'claude-test', system: systemPrompt, messages, tools });
  need(typeof counted.input_tokens === 'number', `count_tokens answered ${JSON.stringify(counted)}`);
} catch (e) {
  if (!(e instanceof Anthropic.APIError) || e.status !== 404) fail(`count_tokens failed: ${e}`);
}

let reply = '';
for (let turn = 0; turn < 8; turn++) {
  const resp = turn === 0 ? await client.messages.create(request()) : await client.messages.stream(request()).finalMessage();
  need(typeof resp.usage?.input_tokens === 'number', 'an answer without `usage`');
  messages.push({ role: 'assistant', content: resp.content });
  for (const block of resp.content) if (block.type === 'text') reply += block.text;
  if (resp.stop_reason === 'tool_use') {
    const results = [];
    for (const block of resp.content)
      if (block.type === 'tool_use')
        results.push({ type: 'tool_result', tool_use_id: block.id, content: await callTool(mcp, block.name, block.input) });
    messages.push({ role: 'user', content: results });
  } else if (resp.stop_reason === 'max_tokens') {
    messages.push({ role: 'user', content: 'Go on.' });
  } else {
    break;
  }
}
console.log(reply);
await mcp?.close();
