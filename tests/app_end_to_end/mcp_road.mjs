// The driver's MCP client: the official SDK over the endpoint's token socket, used as an outside
// program uses it (a session-id transport, so no "initialize"; every request carries _meta).
// Usage: node mcp_road.mjs <folder holding node_modules> <command> [arguments]
//   tools                  prints {"tools": [names]}
//   workspace              prints {"workspaceId"} of the first timeline workspace
//   call <name> <json>     prints the call's structuredContent, with "isError"
//   serve                  answers requests of the three kinds above, one a line on standard input
//                          ({"port", "token", "arguments": [command, ...]}), each over a connection
//                          of its own, with one line {"output"} or {"error"}: one start of node and
//                          of the SDK for all the driver's requests
//   edits <workspace>      trims the second clip to 1 s and 2 s in turn until the endpoint goes:
//                          prints {"durations": [s]} first, then for each trim {"operationId",
//                          "durations": [s] the trim leaves} before sending it and {"operationId",
//                          "at": ms since the epoch} once it is answered (a refused trim exits 1)
// VELMOR_MCP_PORT and VELMOR_MCP_TOKEN name the endpoint; exits 1 at a failure.
import { META, sdkRequire, tokenSocketTransportClass } from '../../velmor/integrations/mcp/tests/client/token_socket.mjs';

const [nodeDir, command, ...rest] = process.argv.slice(2);
const require = sdkRequire(nodeDir);
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { CallToolResultSchema, ListToolsResultSchema } = require('@modelcontextprotocol/sdk/types.js');
const TokenSocketTransport = tokenSocketTransportClass(require);

async function connected(Transport) {
  const client = new Client({ name: 'velmor-app-check', version: '1.0.0' });
  await client.connect(new Transport('velmor-app-check'));
  return client;
}

async function callOn(client, name, args) {
  const result = await client.callTool({ name, arguments: args, _meta: META });
  CallToolResultSchema.parse(result);
  return { isError: result.isError, ...result.structuredContent };
}

// The output of one request (tools, workspace or call) over `client`.
async function answer(client, [kind, ...args]) {
  if (kind === 'tools') {
    const listed = await client.listTools({ _meta: META });
    ListToolsResultSchema.parse(listed);
    return { tools: listed.tools.map((t) => t.name) };
  }
  if (kind === 'workspace') {
    const listed = await callOn(client, 'velmor.workspaces', {});
    const timeline = listed.data.workspaces.find((w) => w.tools.includes('timeline.query'));
    return { workspaceId: timeline?.workspaceId ?? null, workspaces: listed.data.workspaces.map((w) => w.workspaceId) };
  }
  if (kind === 'call') return callOn(client, args[0], JSON.parse(args[1] ?? '{}'));
  throw new Error(`unknown command ${kind}`);
}

if (command === 'serve') {
  const { createInterface } = await import('node:readline');
  for await (const line of createInterface({ input: process.stdin })) {
    let reply;
    let client;
    try {
      const request = JSON.parse(line);
      process.env.VELMOR_MCP_PORT = String(request.port);
      process.env.VELMOR_MCP_TOKEN = request.token;
      client = await connected(tokenSocketTransportClass(require));
      reply = { output: await answer(client, request.arguments) };
    } catch (error) {
      reply = { error: String(error?.stack ?? error) };
    }
    await client?.close().catch(() => {});
    process.stdout.write(`${JSON.stringify(reply)}\n`);
  }
  process.exit(0);
}

const client = await connected(TokenSocketTransport);
const call = (name, args) => callOn(client, name, args);

let output;
if (command === 'tools' || command === 'workspace' || command === 'call') {
  output = await answer(client, [command, ...rest]);
} else if (command === 'edits') {
  const workspaceId = rest[0];
  const seconds = (t) => Number(t.numerator) / Number(t.denominator);
  const print = (line) => console.log(JSON.stringify(line));
  let data = (await call('timeline.query', { workspaceId })).data;
  print({ durations: data.clips.map((c) => seconds(c.duration)) });
  let edited;
  try {
    for (let k = 0; ; ++k) {
      const operationId = `kill-edit-${process.pid}-${k}`;
      const clipId = data.primaryClipIds[1];
      const duration = k % 2 === 0 ? 1 : 2;
      // The state this trim leaves: the driver expects it after a reopen once the project holds
      // the trim's receipt, answered or not.
      print({ operationId, durations: data.clips.map((c) => (c.clipId === clipId ? duration : seconds(c.duration))) });
      edited = await call('timeline.trim', {
        workspaceId,
        operationId,
        clipId,
        duration: { numerator: String(duration), denominator: 1 },
      });
      if (edited.isError) break;
      print({ operationId, at: Date.now() });
      data = (await call('timeline.query', { workspaceId })).data;
    }
  } catch {
    process.exit(0);  // the program was killed under it
  }
  console.error(JSON.stringify(edited));
  process.exit(1);
} else {
  console.error(`unknown command ${command}`);
  process.exit(2);
}
console.log(JSON.stringify(output));
await client.close();
process.exit(0);
