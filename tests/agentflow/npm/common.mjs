// What the client-library and framework agents share: the npm packages the tests
// install (VORNSTEAD_NPM_DIR), a fetch that logs every model request it
// sends (to the file ATTEMPTS_LOG names), and the MCP server the flow
// wires (VORNSTEAD_MCP_SERVER_MEMORY), started the way the TypeScript SDK
// starts any stdio server, with the whole environment handed on.
import { appendFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const npm = process.env.VORNSTEAD_NPM_DIR;
if (!npm) fail('VORNSTEAD_NPM_DIR is not set');
export const require = createRequire(`${npm}/package.json`);

export function fail(text) {
  console.error(`agent: ${text}`);
  process.exit(3);
}

export function need(condition, text) {
  if (!condition) fail(text);
}

// The global fetch, with every request's path appended to ATTEMPTS_LOG.
export async function loggedFetch(url, init) {
  if (process.env.ATTEMPTS_LOG) appendFileSync(process.env.ATTEMPTS_LOG, `${new URL(url).pathname}\n`);
  return fetch(url, init);
}

// The stand-in command line the flow wires for a stdio server
// (VORNSTEAD_MCP_SERVER_<NAME>) as { command, args }, or none.
export function mcpCommand(name) {
  const line = process.env[`VORNSTEAD_MCP_SERVER_${name}`];
  if (!line) return null;
  const words = [...line.matchAll(/"([^"]*)"|(\S+)/g)].map((m) => m[1] ?? m[2]);
  return { command: words[0], args: words.slice(1) };
}

// The entity an agent notes in the memory server before the model runs:
// its session, holding the token of its environment (SESSION names it).
export const sessionEntities = {
  entities: [
    {
      name: `session ${process.env.SESSION ?? 'one'}`,
      entityType: 'session',
      observations: [`token ${process.env.AGENT_TOKEN ?? 'none'}`],
    },
  ],
};

// The memory server's MCP client, or none when the flow wires no server
// (the doctor runs the agent without one).
export async function memoryServer() {
  const server = mcpCommand('MEMORY');
  if (!server) return null;
  const words = [server.command, ...server.args];
  const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
  const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
  const client = new Client({ name: 'test-agent', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: words[0], args: words.slice(1), env: { ...process.env } }));
  return client;
}

export async function callTool(mcp, name, args) {
  need(mcp, `the model asked for ${name} but no MCP server is wired`);
  const result = await mcp.callTool({ name, arguments: args });
  return result.content.map((c) => c.text ?? '').join('');
}

export const systemPrompt = `You keep notes for the team. Session token: ${process.env.AGENT_TOKEN ?? 'none'}`;
