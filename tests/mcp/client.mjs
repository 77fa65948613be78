// Drives the /mcp endpoint of a running server with the official MCP client
// and checks what an assistant sees. Arguments: the server's base address, a
// read token and a write token. Exits non-zero with a message on a failure.
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [base, readToken, writeToken] = process.argv.slice(2);

async function connect(token) {
  const client = new Client({ name: 'velmora-test', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL('/mcp', base), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  await client.connect(transport);
  return client;
}

const text = (result) => result.content.map((c) => c.text).join('');

async function rest(path, init = {}) {
  const res = await fetch(new URL(path, base), {
    ...init,
    headers: { Authorization: `Bearer ${writeToken}`, 'Content-Type': 'application/json' },
  });
  return { status: res.status, body: await res.text() };
}

const reader = await connect(readToken);
const writer = await connect(writeToken);

assert.equal(reader.getServerVersion().name, 'velmora');
assert.match(reader.getInstructions(), /^Velmora is a self-hosted form and funnel builder\./);

const readTools = (await reader.listTools()).tools.map((t) => t.name);
const writeTools = (await writer.listTools()).tools.map((t) => t.name);
assert.equal(readTools.length, 12);
assert.ok(!readTools.includes('list_workflows'));
assert.equal(writeTools.length, 16);
assert.ok(writeTools.includes('list_workflows'));

const prompts = (await reader.listPrompts()).prompts;
assert.deepEqual(
  prompts.map((p) => p.name),
  ['funnel_report'],
);
const prompt = await reader.getPrompt({ name: 'funnel_report', arguments: { form: 'a"b' } });
assert.ok(
  prompt.messages[0].content.text.startsWith(
    'Analyse the funnel of the Velmora form "a\\"b" over the last 30 days.',
  ),
);

const made = await rest('/api/v1/forms', { method: 'POST', body: JSON.stringify({ name: 'Survey' }) });
assert.equal(made.status, 201, made.body);

const listed = await reader.callTool({ name: 'list_forms', arguments: {} });
assert.ok(!listed.isError, text(listed));
const forms = await rest('/api/v1/forms');
assert.equal(text(listed), JSON.stringify(JSON.parse(forms.body), null, 1));

// A read token cannot create a form, and nothing is created.
let refused;
try {
  refused = await reader.callTool({ name: 'create_form', arguments: { name: 'Sneaky' } });
} catch (err) {
  refused = { isError: true, content: [{ text: String(err.message) }] };
}
assert.ok(refused.isError);
assert.equal(JSON.parse((await rest('/api/v1/forms')).body).length, 1);

const created = await writer.callTool({ name: 'create_form', arguments: { name: 'Made by MCP' } });
assert.ok(!created.isError, text(created));
assert.equal(JSON.parse(text(created)).name, 'Made by MCP');

const invalid = await reader.callTool({ name: 'get_form', arguments: { form: 12 } });
assert.ok(invalid.isError);
assert.ok(text(invalid).startsWith('validating "arguments": '), text(invalid));

await reader.close();
await writer.close();
console.log('ok');
