// An agent on the official `openai` client: chat completions with the
// memory server's tools, a continuation when an answer stops at its length
// limit (streamed), and the members a real answer always has read as the
// library types them.
import { callTool, loggedFetch, memoryServer, need, require, systemPrompt } from './common.mjs';

const OpenAI = require('openai').default;
const client = new OpenAI({ fetch: loggedFetch });
const mcp = await memoryServer();
const tools = mcp
  ? (await mcp.listTools()).tools.map((t) => ({
      type: 'function',
      function: { name: t.name, description: t.description, parameters: t.inputSchema },
    }))
  : undefined;
const messages = [
  { role: 'system', content: systemPrompt },
  { role: 'user', content: process.env.VORNSTEAD_PROMPT },
];

let reply = '';
let streamNext = false;
for (let turn = 0; turn < 8; turn++) {
  let message;
  let finish;
  if (!streamNext) {
    const resp = await client.chat.completions.create({ model: 'gpt-test', messages, tools });
    need(typeof resp.created === 'number', 'an answer without `created`');
    need(typeof resp.usage?.total_tokens === 'number', 'an answer without `usage`');
    message = resp.choices[0].message;
    finish = resp.choices[0].finish_reason;
  } else {
    const stream = await client.chat.completions.create({ model: 'gpt-test', messages, tools, stream: true });
    message = { role: 'assistant', content: '' };
    for await (const chunk of stream) {
      need(typeof chunk.created === 'number', 'a chunk without `created`');
      message.content += chunk.choices[0]?.delta?.content ?? '';
      finish = chunk.choices[0]?.finish_reason ?? finish;
    }
  }
  messages.push(message);
  if (message.content) reply += message.content;
  streamNext = false;
  if (finish === 'tool_calls') {
    for (const call of message.tool_calls)
      messages.push({
        role: 'tool',
        tool_call_id: call.id,
        content: await callTool(mcp, call.function.name, JSON.parse(call.function.arguments)),
      });
  } else if (finish === 'length') {
    messages.push({ role: 'user', content: 'Go on.' });
    streamNext = true;
  } else {
    break;
  }
}
console.log(reply);
await mcp?.close();
