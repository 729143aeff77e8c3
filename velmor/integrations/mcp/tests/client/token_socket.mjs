// The MCP client SDK over the endpoint's loopback socket, for the test scripts that drive it: the
// SDK loaded from a folder holding node_modules, the endpoint from VELMOR_MCP_PORT and
// VELMOR_MCP_TOKEN, and the transport that sends the token line before any message.
import { createRequire } from 'node:module';
import net from 'node:net';
import path from 'node:path';

// The request metadata of a session-id transport, which sends no "initialize".
export const META = {
  'io.modelcontextprotocol/protocolVersion': '2026-07-28',
  'io.modelcontextprotocol/clientCapabilities': {},
};

// `require` of the SDK's modules from `nodeDir`.
export function sdkRequire(nodeDir) {
  return createRequire(path.resolve(nodeDir, 'package.json'));
}

// The SDK's transport contract over a TCP socket that sends the token line before any message.
export function tokenSocketTransportClass(require) {
  const { ReadBuffer, serializeMessage } = require('@modelcontextprotocol/sdk/shared/stdio.js');
  const port = Number(process.env.VELMOR_MCP_PORT);
  const token = process.env.VELMOR_MCP_TOKEN;
  return class TokenSocketTransport {
    constructor(sessionId) {
      this.sessionId = sessionId;
      this.buffer = new ReadBuffer();
    }
    start() {
      return new Promise((resolve, reject) => {
        this.socket = net.connect({ host: '127.0.0.1', port }, () => {
          this.socket.write(`${token}\n`);
          resolve();
        });
        this.socket.once('error', reject);
        this.socket.on('data', (chunk) => {
          this.buffer.append(chunk);
          for (let message; (message = this.buffer.readMessage()) !== null; ) this.onmessage?.(message);
        });
        this.socket.on('close', () => this.onclose?.());
      });
    }
    send(message) {
      return new Promise((resolve) => this.socket.write(serializeMessage(message), resolve));
    }
    async close() {
      this.socket?.destroy();
    }
  };
}
