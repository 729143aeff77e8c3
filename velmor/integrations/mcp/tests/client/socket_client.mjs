// Drives the MCP endpoint with the official MCP client SDK over a loopback socket whose first line
// is the token. Usage: node socket_client.mjs <folder holding node_modules>, with the endpoint's
// port and token in VELMOR_MCP_PORT and VELMOR_MCP_TOKEN and the sequence workspace id in
// VELMOR_MCP_SEQUENCE. Prints one line per check and "all checks passed"; exits 1 at a failure.
import assert from 'node:assert/strict';

import { META, sdkRequire, tokenSocketTransportClass } from './token_socket.mjs';

const [nodeDir] = process.argv.slice(2);
const require = sdkRequire(nodeDir);
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { McpError, ListToolsResultSchema, CallToolResultSchema } = require('@modelcontextprotocol/sdk/types.js');
const TokenSocketTransport = tokenSocketTransportClass(require);
const sequence = process.env.VELMOR_MCP_SEQUENCE;

function check(name) {
  console.log(`ok: ${name}`);
}

// The SDK's own handshake sends "initialize", which the server refuses.
{
  const client = new Client({ name: 'velmor-test', version: '1.0.0' });
  const timer = setTimeout(() => {
    console.log('plain connect() hung');
    process.exit(1);
  }, 10000);
  try {
    await client.connect(new TokenSocketTransport(undefined));
    assert.fail('connect() succeeded');
  } catch (error) {
    assert.ok(error instanceof McpError, `expected McpError, got ${error}`);
    assert.equal(error.code, -32601);
  }
  clearTimeout(timer);
  await client.close();
  check('plain connect() ends in McpError -32601');
}

const client = new Client({ name: 'velmor-test', version: '1.0.0' });
await client.connect(new TokenSocketTransport('velmor-socket-test'));

const listed = await client.listTools({ _meta: META });
ListToolsResultSchema.parse(listed);
assert.deepEqual(listed.tools.slice(0, 2).map((t) => t.name), ['velmor.workspaces', 'velmor.operation']);
check(`listTools passes ListToolsResultSchema (${listed.tools.length} tools)`);

const query = await client.callTool({ name: 'timeline.query', arguments: { workspaceId: sequence }, _meta: META });
CallToolResultSchema.parse(query);
assert.equal(query.isError, false, JSON.stringify(query.structuredContent));
assert.equal(query.structuredContent.status, 'succeeded');
check('timeline.query passes CallToolResultSchema');

const refused = await client.callTool({
  name: 'timeline.create',
  arguments: { workspaceId: 'application', operationId: 'create-1', projectId: 'elsewhere', name: 'Cut' },
  _meta: META,
});
CallToolResultSchema.parse(refused);
assert.equal(refused.isError, true);
assert.equal(refused.structuredContent.code, 'missingProject');
check('a refused timeline.create passes CallToolResultSchema');

await client.close();
console.log('all checks passed');
