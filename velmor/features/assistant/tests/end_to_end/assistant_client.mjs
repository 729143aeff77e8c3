// The MCP client beside the assistant: the official SDK over the endpoint's token socket, on the
// sequence the assistant edits. It waits until the assistant's canvas edit shows, sets a canvas of
// its own through the same sequence workspace, reads it, undoes it and reads the assistant's below.
// Usage: node assistant_client.mjs <folder holding node_modules>, with VELMOR_MCP_PORT,
// VELMOR_MCP_TOKEN and VELMOR_MCP_SEQUENCE set. Prints "read: {canvas, canUndo}" after its write,
// "undone: {canvas, canUndo}" after its undo and "client done"; exits 1 at a failure.
import assert from 'node:assert/strict';

import { META, sdkRequire, tokenSocketTransportClass } from '../../../../integrations/mcp/tests/client/token_socket.mjs';

const [nodeDir] = process.argv.slice(2);
const require = sdkRequire(nodeDir);
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { CallToolResultSchema } = require('@modelcontextprotocol/sdk/types.js');
const TokenSocketTransport = tokenSocketTransportClass(require);
const sequence = process.env.VELMOR_MCP_SEQUENCE;

const client = new Client({ name: 'velmor-assistant-test', version: '1.0.0' });
await client.connect(new TokenSocketTransport('velmor-assistant-end-to-end'));

async function call(name, args) {
  const result = await client.callTool({ name, arguments: { workspaceId: sequence, ...args }, _meta: META });
  CallToolResultSchema.parse(result);
  assert.equal(result.isError, false, `${name}: ${JSON.stringify(result.structuredContent)}`);
  return result.structuredContent;
}

const deadline = Date.now() + 60000;
let canvas;
for (;;) {
  canvas = (await call('timeline.query', {})).data.canvas;
  if (canvas.width === 1280 && canvas.height === 720) break;
  assert.ok(Date.now() < deadline, `the assistant's edit never showed: ${JSON.stringify(canvas)}`);
  await new Promise((resolve) => setTimeout(resolve, 20));
}

// Its own write on the same sequence, then its reads: the client's canvas on top, and one undo
// down, the assistant's, both in the one history of the sequence's session.
await call('project.setCanvas', { operationId: 'client-canvas-1', width: 1920, height: 1080 });
const mine = (await call('timeline.query', {})).data;
console.log(`read: ${JSON.stringify({ canvas: mine.canvas, canUndo: mine.canUndo })}`);
await call('timeline.undo', { operationId: 'client-undo-1' });
const under = (await call('timeline.query', {})).data;
console.log(`undone: ${JSON.stringify({ canvas: under.canvas, canUndo: under.canUndo })}`);
await client.close();
console.log('client done');
