// An agent on the official MCP TypeScript SDK that reads two documents of
// the reference server at once over Streamable HTTP (the `web` server the
// flow wires, VORNSTEAD_MCP_URL_WEB): `Promise.all` of two `readResource`
// calls, whose POSTs race each other to the server, three times over, each
// round after the last has ended. It hands the first line of each document
// to its model, in the order it asked for them, and prints the reply, so a
// replay that answered one read with the other's document diverges at the
// model.
import { fail, loggedFetch, need, require } from './common.mjs';

const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');

const url = process.env.VORNSTEAD_MCP_URL_WEB;
need(url, 'no web server is wired');
const client = new Client({ name: 'resources-agent', version: '1.0.0' });
await client.connect(new StreamableHTTPClientTransport(new URL(url)));

const docs = ['architecture.md', 'extension.md'];
const firstLines = [];
for (let round = 1; round <= 3; round++) {
  let read;
  try {
    read = await Promise.all(docs.map((d) => client.readResource({ uri: `demo://resource/static/document/${d}` })));
  } catch (e) {
    fail(`reading the documents failed: ${e.message}`);
  }
  read.forEach((r, i) => firstLines.push(`${round} ${docs[i]}: ${(r.contents[0]?.text ?? '').split('\n')[0]}`));
}

const answer = await loggedFetch(`${process.env.OPENAI_BASE_URL.replace(/\/$/, '')}/chat/completions`, {
  method: 'POST',
  headers: { 'content-type': 'application/json', authorization: `Bearer ${process.env.OPENAI_API_KEY}` },
  body: JSON.stringify({ model: 'gpt-test', messages: [{ role: 'user', content: firstLines.join('\n') }] }),
});
if (!answer.ok) fail(`the model call failed: ${answer.status} ${await answer.text()}`);
console.log((await answer.json()).choices[0].message.content);
await client.close();
