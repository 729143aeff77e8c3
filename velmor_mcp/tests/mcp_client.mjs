// Drives velmor-mcp-stdio-host with the official MCP client SDK.
// Usage: node mcp_client.mjs <host program> <folder holding node_modules>
// Prints one line per check and "all checks passed" at the end; exits 1 at the first failure.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';

const [hostProgram, nodeDir] = process.argv.slice(2);
const require = createRequire(path.resolve(nodeDir, 'package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const { McpError, ListToolsResultSchema, CallToolResultSchema } = require('@modelcontextprotocol/sdk/types.js');
const { z } = require('zod');

const META = {
  'io.modelcontextprotocol/protocolVersion': '2026-07-28',
  'io.modelcontextprotocol/clientCapabilities': {},
};
const SEQUENCE = JSON.stringify([null, 'timeline-1', 'sequence-1', 1]);
const AnyResult = z.object({}).passthrough();

function check(name) {
  console.log(`ok: ${name}`);
}

async function refused(promise, code) {
  try {
    await promise;
  } catch (error) {
    assert.ok(error instanceof McpError, `expected McpError, got ${error}`);
    assert.equal(error.code, code);
    return error;
  }
  assert.fail(`expected McpError ${code}`);
}

function transportFor() {
  return new StdioClientTransport({ command: hostProgram, args: [], stderr: 'pipe' });
}

// The SDK's own handshake: it sends "initialize", which this server refuses.
{
  const client = new Client({ name: 'velmor-test', version: '1.0.0' });
  await refused(client.connect(transportFor()), -32601);
  await client.close();
  check('plain connect() is refused with -32601');
}

// A transport with a session id: the SDK skips its initialize; every request carries _meta.
const transport = transportFor();
let stderrText = '';
transport.stderr.on('data', (data) => {
  stderrText += data.toString();
});
transport.sessionId = 'velmor-test';
const client = new Client({ name: 'velmor-test', version: '1.0.0' });
await client.connect(transport);
const received = [];
const sent = [];
const onmessage = transport.onmessage;
transport.onmessage = (message, extra) => {
  received.push(message);
  onmessage(message, extra);
};
const send = transport.send.bind(transport);
transport.send = (message, options) => {
  sent.push(message);
  return send(message, options);
};

const discovered = await client.request({ method: 'server/discover', params: { _meta: META } }, AnyResult);
assert.deepEqual(discovered.supportedVersions, ['2026-07-28']);
check('server/discover gives supportedVersions ["2026-07-28"]');

const listed = await client.listTools({ _meta: META });
ListToolsResultSchema.parse(listed);
assert.deepEqual(listed.tools.slice(0, 2).map((t) => t.name), ['velmor.workspaces', 'velmor.operation']);
check(`listTools passes ListToolsResultSchema (${listed.tools.length} tools)`);

async function call(name, args) {
  const result = await client.callTool({ name, arguments: args, _meta: META });
  CallToolResultSchema.parse(result);
  return result;
}

const workspaces = await call('velmor.workspaces', {});
assert.equal(workspaces.isError, false);
assert.deepEqual(
  workspaces.structuredContent.data.workspaces.map((w) => w.workspaceId),
  ['application', SEQUENCE, 'slow'],
);
check('velmor.workspaces lists the three workspaces');

const split = { workspaceId: SEQUENCE, operationId: 'op1', clipId: 'a', at: { numerator: '1', denominator: 1 } };
const first = await call('timeline.split', split);
assert.equal(first.isError, false, JSON.stringify(first.structuredContent));
assert.equal(first.structuredContent.edit, 'committed');
const second = await call('timeline.split', split);
assert.deepEqual(second.structuredContent, first.structuredContent);
const query = await call('timeline.query', { workspaceId: SEQUENCE });
assert.equal(query.structuredContent.version, first.structuredContent.version);
const receipt = await call('velmor.operation', { workspaceId: SEQUENCE, operationId: 'op1' });
assert.equal(receipt.structuredContent.data.state, 'completed');
check('timeline.split twice under one operation id splits once');

await refused(client.request({ method: 'tools/list', params: {} }, ListToolsResultSchema), -32602);
check('a request without _meta is refused with -32602');

const abort = new AbortController();
const slow = client.request(
  { method: 'tools/call', params: { name: 'timeline.query', arguments: { workspaceId: 'slow' }, _meta: META } },
  CallToolResultSchema,
  { signal: abort.signal },
);
await new Promise((resolve) => setTimeout(resolve, 100));
abort.abort('test gives up');
await assert.rejects(slow);
const deadline = Date.now() + 10000;
while (!stderrText.includes('slow call cancelled')) {
  assert.ok(Date.now() < deadline, 'the slow host never saw the cancellation');
  await new Promise((resolve) => setTimeout(resolve, 20));
}
// A request answered after the cancellation proves the connection is still served, and any
// answer to the slow call would have come before it.
await client.request({ method: 'server/discover', params: { _meta: META } }, AnyResult);
const slowRequest = sent.find((m) => m.method === 'tools/call' && m.params?.arguments?.workspaceId === 'slow');
assert.ok(sent.some((m) => m.method === 'notifications/cancelled' && m.params.requestId === slowRequest.id));
assert.ok(!received.some((m) => m.id === slowRequest.id), 'the cancelled call was answered');
check('an aborted slow call gets no response and its host saw isCancelled');

await client.close();
console.log('all checks passed');
