// The driver's MCP client: the official SDK over the endpoint's token socket, used as an outside
// program uses it (a session-id transport, so no "initialize"; every request carries _meta).
// Usage: node mcp_road.mjs <folder holding node_modules> <command> [arguments]
//   tools                  prints {"tools": [names]}
//   workspace              prints {"workspaceId"} of the first timeline workspace
//   call <name> <json>     prints the call's structuredContent, with "isError"
//   edits <workspace>      trims the second clip to 1 s and 2 s in turn until the endpoint goes:
//                          prints {"durations": [s]} first, then for each trim {"operationId",
//                          "durations": [s] the trim leaves} before sending it and {"operationId",
//                          "at": ms since the epoch} once it is answered (a refused trim exits 1)
//   serve                  answers one request a line on stdin, {"port", "token", "arguments":
//                          [tools | workspace | call <name> <json>]}, with one line, {"output"} as
//                          the command alone prints it or {"error"}; each over a connection of its
//                          own, as the command alone makes it. Ends with stdin.
// VELMOR_MCP_PORT and VELMOR_MCP_TOKEN name the endpoint; exits 1 at a failure.
import readline from 'node:readline';
import { META, sdkRequire, tokenSocketTransportClass } from '../../velmor/integrations/mcp/tests/client/token_socket.mjs';

const [nodeDir, command, ...rest] = process.argv.slice(2);
const require = sdkRequire(nodeDir);
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { CallToolResultSchema, ListToolsResultSchema } = require('@modelcontextprotocol/sdk/types.js');

// A client connected to the endpoint the environment names now.
async function connected() {
  const TokenSocketTransport = tokenSocketTransportClass(require);
  const connecting = new Client({ name: 'velmor-app-check', version: '1.0.0' });
  await connecting.connect(new TokenSocketTransport('velmor-app-check'));
  return connecting;
}

async function call(client, name, args) {
  const result = await client.callTool({ name, arguments: args, _meta: META });
  CallToolResultSchema.parse(result);
  return { isError: result.isError, ...result.structuredContent };
}

// What `command` prints: starting node and loading the SDK cost far more than a connection, so a
// driver making many calls keeps one `serve` process.
async function answer(client, command, rest) {
  if (command === 'tools') {
    const listed = await client.listTools({ _meta: META });
    ListToolsResultSchema.parse(listed);
    return { tools: listed.tools.map((t) => t.name) };
  }
  if (command === 'workspace') {
    const listed = await call(client, 'velmor.workspaces', {});
    const timeline = listed.data.workspaces.find((w) => w.tools.includes('timeline.query'));
    return { workspaceId: timeline?.workspaceId ?? null, workspaces: listed.data.workspaces.map((w) => w.workspaceId) };
  }
  if (command === 'call') return call(client, rest[0], JSON.parse(rest[1] ?? '{}'));
  return undefined;
}

if (command === 'serve') {
  for await (const line of readline.createInterface({ input: process.stdin })) {
    const request = JSON.parse(line);
    process.env.VELMOR_MCP_PORT = String(request.port);
    process.env.VELMOR_MCP_TOKEN = request.token;
    const [name, ...args] = request.arguments;
    let reply;
    let served;
    try {
      served = await connected();
      const output = await answer(served, name, args);
      reply = output === undefined ? { error: `unknown command ${name}` } : { output };
    } catch (error) {
      reply = { error: String(error?.stack ?? error) };
    }
    await served?.close();
    console.log(JSON.stringify(reply));
  }
  process.exit(0);
}

const client = await connected();

let output;
if (command === 'edits') {
  const workspaceId = rest[0];
  const seconds = (t) => Number(t.numerator) / Number(t.denominator);
  const print = (line) => console.log(JSON.stringify(line));
  let data = (await call(client, 'timeline.query', { workspaceId })).data;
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
      edited = await call(client, 'timeline.trim', {
        workspaceId,
        operationId,
        clipId,
        duration: { numerator: String(duration), denominator: 1 },
      });
      if (edited.isError) break;
      print({ operationId, at: Date.now() });
      data = (await call(client, 'timeline.query', { workspaceId })).data;
    }
  } catch {
    process.exit(0);  // the program was killed under it
  }
  console.error(JSON.stringify(edited));
  process.exit(1);
} else {
  output = await answer(client, command, rest);
  if (output === undefined) {
    console.error(`unknown command ${command}`);
    process.exit(2);
  }
}
console.log(JSON.stringify(output));
await client.close();
process.exit(0);
