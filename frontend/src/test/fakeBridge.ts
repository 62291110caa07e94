// A scriptable stand-in for the browser's WebSocket and a bridge wired to it.

import { Bridge, setPageBridge, type BridgeOptions, type BridgeSocket } from '../lib/bridge';

export type Frame = string | Uint8Array;
export type Reply = { ok: unknown } | { err: unknown };
export type Responder = (message: { id: number; cmd: string; args?: unknown }) => Reply | undefined;

/** A call as the server reads it: JSON arguments, or the headers of a raw-body call. */
export type SentCall =
  | { cmd: string; args: Record<string, unknown> }
  | { cmd: string; headers: Record<string, string>; body: Uint8Array };

const textDecoder = new TextDecoder();

/** Reads a frame the page sent; null for one that is no call (an emitted event). */
export function decodeCallFrame(frame: Frame): SentCall | null {
  if (typeof frame === 'string') {
    const message = JSON.parse(frame) as { cmd?: string; args?: Record<string, unknown> };
    return typeof message.cmd === 'string' ? { cmd: message.cmd, args: message.args ?? {} } : null;
  }
  const headerLength = new DataView(frame.buffer, frame.byteOffset).getUint32(0, true);
  const header = JSON.parse(textDecoder.decode(frame.subarray(4, 4 + headerLength))) as {
    cmd: string;
    headers: Record<string, string>;
  };
  return { cmd: header.cmd, headers: header.headers, body: frame.subarray(4 + headerLength) };
}

export class FakeSocket implements BridgeSocket {
  binaryType = 'blob';
  readyState = 0;
  onopen: ((event: unknown) => void) | null = null;
  onclose: ((event: unknown) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  readonly sent: Frame[] = [];
  closedByPage = false;
  /** Answers JSON calls on the next microtask, like a server would. */
  respond: Responder | null = null;

  constructor(readonly url: string) {}

  send(data: string | ArrayBufferLike | ArrayBufferView): void {
    if (this.readyState !== 1) throw new Error('send on a socket that is not open');
    const frame =
      typeof data === 'string'
        ? data
        : ArrayBuffer.isView(data)
          ? new Uint8Array(data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength))
          : new Uint8Array(data.slice(0));
    this.sent.push(frame);
    if (typeof frame === 'string' && this.respond) {
      const message = JSON.parse(frame) as { id?: number; cmd?: string; args?: unknown };
      if (typeof message.id === 'number' && typeof message.cmd === 'string') {
        const reply = this.respond({ id: message.id, cmd: message.cmd, args: message.args });
        if (reply) queueMicrotask(() => this.receive({ id: message.id, ...reply }));
      }
    }
  }

  close(): void {
    this.closedByPage = true;
    this.readyState = 3;
  }

  // Server side --------------------------------------------------------------

  open(): void {
    this.readyState = 1;
    this.onopen?.({});
  }

  receive(message: unknown): void {
    this.onmessage?.({ data: typeof message === 'string' ? message : JSON.stringify(message) });
  }

  /** A binary frame from the back end. */
  receiveBinary(frame: ArrayBuffer): void {
    this.onmessage?.({ data: frame });
  }

  /** The connection ends from the other side (or never opens). */
  drop(): void {
    this.readyState = 3;
    this.onerror?.({});
    this.onclose?.({ code: 1006 });
  }

  sentJson(): unknown[] {
    return this.sent.filter((frame): frame is string => typeof frame === 'string').map((frame) => JSON.parse(frame));
  }

  /** Every call sent so far, JSON and raw-body alike, in order. */
  sentCalls(): SentCall[] {
    return this.sent.map(decodeCallFrame).filter((call): call is SentCall => call !== null);
  }

  lastJson(): Record<string, unknown> {
    const all = this.sentJson();
    return all[all.length - 1] as Record<string, unknown>;
  }
}

export interface TestBridge {
  bridge: Bridge;
  sockets: FakeSocket[];
  /** The most recently created socket. */
  socket(): FakeSocket;
  /** Reconnect delays asked for so far, in order. */
  delays: number[];
  /** Fires the oldest pending timer. */
  fireTimer(): void;
}

/** `options` adds to the fakes (a frame parser, for one). */
export function createTestBridge(
  url = 'ws://127.0.0.1:4000/bridge?window=main',
  options: Partial<BridgeOptions> = {},
): TestBridge {
  const sockets: FakeSocket[] = [];
  const timers: Array<() => void> = [];
  const delays: number[] = [];
  const bridge = new Bridge({
    url,
    createSocket: (socketUrl) => {
      const socket = new FakeSocket(socketUrl);
      sockets.push(socket);
      return socket;
    },
    setTimer: (callback, ms) => {
      timers.push(callback);
      delays.push(ms);
      return timers.length;
    },
    clearTimer: () => {},
    ...options,
  });
  return {
    bridge,
    sockets,
    delays,
    socket() {
      const socket = sockets[sockets.length - 1];
      if (!socket) throw new Error('no socket was created');
      return socket;
    },
    fireTimer() {
      const timer = timers.shift();
      if (!timer) throw new Error('no timer pending');
      timer();
    },
  };
}

/** Makes a connected test bridge the page's bridge; every JSON call is answered by `respond`. */
export function installPageBridge(respond: Responder = () => ({ ok: null })): TestBridge & { restore(): void } {
  const test = createTestBridge();
  const previous = setPageBridge(test.bridge);
  test.bridge.start();
  const socket = test.socket();
  socket.respond = respond;
  socket.open();
  return {
    ...test,
    restore() {
      test.bridge.dispose();
      setPageBridge(previous);
    },
  };
}
