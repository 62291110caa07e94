// A fake streaming speech service for the browser tests and the bench: a
// WebSocket server on 127.0.0.1 (node's own http upgrade, no package) that
// records what the page sends and lets the test answer, and a fake REST API
// of the maker's cloud for the back end's credits and preflight calls.

import { createHash } from 'node:crypto';
import { createServer } from 'node:http';

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

function frame(opcode, payload) {
  const length = payload.length;
  let header;
  if (length < 126) {
    header = Buffer.from([0x80 | opcode, length]);
  } else if (length < 65536) {
    header = Buffer.alloc(4);
    header[0] = 0x80 | opcode;
    header[1] = 126;
    header.writeUInt16BE(length, 2);
  } else {
    header = Buffer.alloc(10);
    header[0] = 0x80 | opcode;
    header[1] = 127;
    header.writeBigUInt64BE(BigInt(length), 2);
  }
  return Buffer.concat([header, payload]);
}

/** One accepted socket: what came in, and the server's side of the conversation. */
class Connection {
  constructor(socket, request) {
    this.socket = socket;
    this.url = request.url;
    this.protocols = (request.headers['sec-websocket-protocol'] ?? '').split(',').map((p) => p.trim());
    this.binary = [];
    this.texts = [];
    this.closed = false;
    this.closeCode = null;
    this.listeners = new Set();
    let pending = Buffer.alloc(0);
    socket.on('data', (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      for (;;) {
        const parsed = this.#parse(pending);
        if (!parsed) break;
        pending = pending.subarray(parsed.used);
        this.#handle(parsed.opcode, parsed.payload);
      }
    });
    socket.on('close', () => {
      this.closed = true;
      this.#notify();
    });
    socket.on('error', () => {});
  }

  #parse(buffer) {
    if (buffer.length < 2) return null;
    const opcode = buffer[0] & 0x0f;
    const masked = (buffer[1] & 0x80) !== 0;
    let length = buffer[1] & 0x7f;
    let offset = 2;
    if (length === 126) {
      if (buffer.length < 4) return null;
      length = buffer.readUInt16BE(2);
      offset = 4;
    } else if (length === 127) {
      if (buffer.length < 10) return null;
      length = Number(buffer.readBigUInt64BE(2));
      offset = 10;
    }
    const maskOffset = offset;
    if (masked) offset += 4;
    if (buffer.length < offset + length) return null;
    const payload = Buffer.from(buffer.subarray(offset, offset + length));
    if (masked) for (let i = 0; i < payload.length; i += 1) payload[i] ^= buffer[maskOffset + (i % 4)];
    return { opcode, payload, used: offset + length };
  }

  #handle(opcode, payload) {
    if (opcode === 0x2) this.binary.push(payload);
    else if (opcode === 0x1) this.texts.push(JSON.parse(payload.toString('utf8')));
    else if (opcode === 0x8) {
      this.closeCode = payload.length >= 2 ? payload.readUInt16BE(0) : 1005;
      if (!this.closed) this.socket.end(frame(0x8, payload.subarray(0, 2)));
      this.closed = true;
    } else if (opcode === 0x9) this.socket.write(frame(0xa, payload));
    this.#notify();
  }

  #notify() {
    for (const listener of this.listeners) listener();
  }

  /** Resolves once `test()` holds, checked on every frame. */
  until(test, ms = 15_000) {
    return new Promise((resolve, reject) => {
      const check = () => {
        if (!test()) return;
        clearTimeout(timer);
        this.listeners.delete(check);
        resolve();
      };
      const timer = setTimeout(() => {
        this.listeners.delete(check);
        reject(new Error('the fake stream waited in vain'));
      }, ms);
      this.listeners.add(check);
      check();
    });
  }

  send(value) {
    if (!this.closed) this.socket.write(frame(0x1, Buffer.from(JSON.stringify(value))));
  }

  close(code, reason = '') {
    if (this.closed) return;
    const payload = Buffer.alloc(2 + Buffer.byteLength(reason));
    payload.writeUInt16BE(code, 0);
    payload.write(reason, 2);
    this.socket.write(frame(0x8, payload));
    this.closed = true;
    setTimeout(() => this.socket.end(), 50);
  }
}

/** A WebSocket server; `onConnection(connection)` runs for each accepted socket. */
export async function startFakeStream(onConnection = () => {}) {
  const connections = [];
  const waiters = [];
  const server = createServer((_, response) => response.writeHead(404).end());
  server.on('upgrade', (request, socket) => {
    const key = request.headers['sec-websocket-key'];
    const accept = createHash('sha1').update(key + GUID).digest('base64');
    // The page offers "token" and the credential; the service answers "token".
    socket.write(
      'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
        `Sec-WebSocket-Accept: ${accept}\r\nSec-WebSocket-Protocol: token\r\n\r\n`,
    );
    const connection = new Connection(socket, request);
    connections.push(connection);
    onConnection(connection);
    for (const waiter of waiters.splice(0)) waiter(connection);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    base: `ws://127.0.0.1:${server.address().port}`,
    connections,
    nextConnection: () => new Promise((resolve) => waiters.push(resolve)),
    close: () => {
      for (const c of connections) c.socket.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

/** The Deepgram results message the page reads. */
export function results(transcript, isFinal, words) {
  return { type: 'Results', is_final: isFinal, channel: { alternatives: [{ transcript, ...(words ? { words } : {}) }] } };
}

/**
 * The maker's cloud REST API as far as the live captions and the credits use
 * it; `state.balance_mc` and `state.packs` (none when absent) are read at each call.
 */
export async function startFakeCloudApi(state = { balance_mc: 50_000, paused: false }) {
  const requests = [];
  const server = createServer((request, response) => {
    requests.push({ method: request.method, url: request.url, authorization: request.headers.authorization });
    const path = new URL(request.url, 'http://x').pathname;
    if (path === '/v1/stt/preflight') return response.writeHead(204).end();
    if (path === '/v1/credits') {
      const body = JSON.stringify({
        balance_mc: state.balance_mc,
        balance_credits: state.balance_mc / 1000,
        rates_mc_per_sec: { live: 14, live_multi: 16, file: 6, file_multi: 8 },
        estimate: { live_seconds: Math.floor(state.balance_mc / 14), file_seconds: Math.floor(state.balance_mc / 6) },
        cloud_paused: state.paused,
        orv_mc_per_call: 5,
      });
      return response.writeHead(200, { 'content-type': 'application/json' }).end(body);
    }
    if (path === '/v1/credits/packs') {
      return response.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify({ packs: state.packs ?? [] }));
    }
    response.writeHead(404).end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    requests,
    state,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
