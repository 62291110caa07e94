// The page's only way to reach the back end: one WebSocket per window to the
// loopback server's `/bridge`, multiplexing command calls, raw-body calls and
// events in both directions.
//
// Guarantees:
// - A call made while the socket is not open waits in an outbox and goes out,
//   in order, as soon as a connection opens.
// - A call that was sent and is still unanswered when the connection drops is
//   rejected (the back end may or may not have run it); nothing is retried.
// - Event subscriptions live only in the page: the server sends every event to
//   every window, so a reconnect re-registers nothing.
// - Error values of commands reach the caller unchanged (a string or an object).
// - Replies and events are handled in the order their frames arrived, and a
//   connection's end only after every frame it delivered. A large frame may be
//   parsed on a worker thread (see frameParser.ts); the frames behind it wait.
// - An event whose payload carries bytes comes as a binary frame (see
//   `decodeEventFrame`); its listeners get the bytes as a Uint8Array member.

import { computed, signal, type ReadonlySignal, type Signal } from '@preact/signals';
import { queueTask } from './schedule';
import { WorkerFrameParser, type FrameParse, type FrameParser, type ParserWorker } from './frameParser';

export type ConnectionState = 'connecting' | 'connected' | 'disconnected';

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

/** The part of the WebSocket API the bridge uses; tests pass a fake. */
export interface BridgeSocket {
  binaryType: string;
  readonly readyState: number;
  onopen: ((event: unknown) => void) | null;
  onclose: ((event: unknown) => void) | null;
  onerror: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  send(data: string | ArrayBufferLike | ArrayBufferView): void;
  close(code?: number, reason?: string): void;
}

export type SocketFactory = (url: string) => BridgeSocket;

export type TimerHandle = unknown;

export interface BridgeOptions {
  url: string;
  createSocket?: SocketFactory;
  /** First reconnect delay; it doubles after each failed attempt up to `maxReconnectDelayMs`. */
  initialReconnectDelayMs?: number;
  maxReconnectDelayMs?: number;
  setTimer?: (callback: () => void, ms: number) => TimerHandle;
  clearTimer?: (handle: TimerHandle) => void;
  /**
   * Starts the parser for text frames of at least `largeFrameLength` UTF-16
   * units; called at the first such frame. Without one, or once it has
   * failed, every frame is parsed on the page's thread.
   */
  createFrameParser?: () => FrameParser | null;
  largeFrameLength?: number;
  /** Runs a callback in a task of its own (default: a MessageChannel message). */
  queueTask?: (callback: () => void) => void;
}

export interface CallOptions {
  /** Raw request body: the bytes of this array travel unchanged after the JSON header. */
  body?: ArrayBufferView | ArrayBuffer;
  /** Request headers of a raw-body call (for example "x-language"). */
  headers?: Record<string, string>;
}

export type EventCallback<T = unknown> = (payload: T) => void;
export type Unsubscribe = () => void;

const SOCKET_OPEN = 1;

interface PendingCall {
  cmd: string;
  sent: boolean;
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

interface OutboxEntry {
  frame: string | Uint8Array;
  /** The call this frame carries, if any. */
  callId?: number;
  /** Settles an emit once its frame is on the wire. */
  onSent?: () => void;
}

interface Subscription {
  callback: EventCallback;
}

/** What arrived, in order, while a large frame was being parsed elsewhere. */
type Inbound =
  | { kind: 'frame'; text: string; parse: FrameParse | 'pending' }
  | { kind: 'close'; socket: BridgeSocket };

/**
 * Text frames from this length on go to the frame parser by default. Below
 * it a parse here takes a few milliseconds, while the way through the worker
 * answers two to three times later.
 */
export const LARGE_FRAME_LENGTH = 1024 * 1024;

function parseText(text: string): { value: unknown } | 'invalid' {
  try {
    return { value: JSON.parse(text) };
  } catch {
    return 'invalid';
  }
}

export function lostConnectionMessage(cmd: string): string {
  return `Lost the connection to the Sonvale back end before "${cmd}" answered`;
}

const textEncoder = new TextEncoder();
const textDecoder = new TextDecoder();

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/**
 * An event frame that carries bytes: u32 LE header length, the JSON header
 * {event, payload, bytes}, then the bytes, which become the payload's member
 * named by `bytes`. Null when the frame is not one.
 */
export function decodeEventFrame(frame: ArrayBuffer): { event: string; payload: Record<string, unknown> } | null {
  if (frame.byteLength < 4) return null;
  const length = new DataView(frame).getUint32(0, true);
  if (length > frame.byteLength - 4) return null;
  let head: unknown;
  try {
    head = JSON.parse(textDecoder.decode(new Uint8Array(frame, 4, length)));
  } catch {
    return null;
  }
  if (!isRecord(head) || typeof head.event !== 'string' || typeof head.bytes !== 'string' || !isRecord(head.payload)) {
    return null;
  }
  const payload = head.payload;
  // Defined, not assigned: a member named "__proto__" stays a member.
  Object.defineProperty(payload, head.bytes, {
    value: new Uint8Array(frame, 4 + length),
    enumerable: true,
    writable: true,
    configurable: true,
  });
  return { event: head.event, payload };
}

function isArrayBuffer(value: unknown): value is ArrayBuffer {
  return Object.prototype.toString.call(value) === '[object ArrayBuffer]';
}

/** The frame of a raw-body call: u32 LE header length, the JSON header, then the body. */
export function encodeRawCallFrame(
  id: number,
  cmd: string,
  headers: Record<string, string>,
  body: ArrayBufferView | ArrayBuffer,
): Uint8Array {
  const header = textEncoder.encode(JSON.stringify({ id, cmd, headers }));
  const bytes = ArrayBuffer.isView(body)
    ? new Uint8Array(body.buffer, body.byteOffset, body.byteLength)
    : new Uint8Array(body);
  const frame = new Uint8Array(4 + header.byteLength + bytes.byteLength);
  new DataView(frame.buffer).setUint32(0, header.byteLength, true);
  frame.set(header, 4);
  frame.set(bytes, 4 + header.byteLength);
  return frame;
}

export class Bridge {
  readonly state: Signal<ConnectionState> = signal('disconnected');

  private readonly url: string;
  private readonly createSocket: SocketFactory;
  private readonly initialDelay: number;
  private readonly maxDelay: number;
  private readonly setTimer: (callback: () => void, ms: number) => TimerHandle;
  private readonly clearTimer: (handle: TimerHandle) => void;

  private socket: BridgeSocket | null = null;
  private started = false;
  private disposed = false;
  private failedAttempts = 0;
  private reconnectTimer: TimerHandle | null = null;
  private nextId = 1;
  private readonly pending = new Map<number, PendingCall>();
  private outbox: OutboxEntry[] = [];
  private readonly listeners = new Map<string, Set<Subscription>>();
  private readonly createFrameParser: () => FrameParser | null;
  private readonly largeFrameLength: number;
  /** null before the first large frame; false when there is none or it failed. */
  private frameParser: FrameParser | null | false = null;
  /** Frames (and a connection's end) waiting behind a large frame's parse. */
  private inbound: Inbound[] = [];
  private readonly queueTask: (callback: () => void) => void;
  private stepQueued = false;

  constructor(options: BridgeOptions) {
    this.url = options.url;
    this.createSocket = options.createSocket ?? ((url) => new WebSocket(url) as unknown as BridgeSocket);
    this.initialDelay = options.initialReconnectDelayMs ?? 250;
    this.maxDelay = options.maxReconnectDelayMs ?? 5000;
    this.setTimer = options.setTimer ?? ((callback, ms) => setTimeout(callback, ms));
    this.clearTimer = options.clearTimer ?? ((handle) => clearTimeout(handle as ReturnType<typeof setTimeout>));
    this.createFrameParser = options.createFrameParser ?? (() => null);
    this.largeFrameLength = options.largeFrameLength ?? LARGE_FRAME_LENGTH;
    this.queueTask = options.queueTask ?? queueTask;
  }

  /** Opens the connection unless it is already open or being opened. Idempotent. */
  start(): void {
    if (this.started || this.disposed) return;
    this.started = true;
    this.connect();
  }

  /** Stops reconnecting and rejects everything still waiting. */
  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    if (this.reconnectTimer !== null) this.clearTimer(this.reconnectTimer);
    this.reconnectTimer = null;
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      socket.onopen = socket.onclose = socket.onerror = null;
      socket.onmessage = null;
      socket.close();
    }
    for (const [id, call] of this.pending) {
      this.pending.delete(id);
      call.reject(lostConnectionMessage(call.cmd));
    }
    this.outbox = [];
    this.inbound = [];
    this.stepQueued = false;
    if (this.frameParser) this.frameParser.close();
    this.frameParser = false;
    this.listeners.clear();
    this.state.value = 'disconnected';
  }

  callCommand<T = unknown>(cmd: string, args: object = {}, options?: CallOptions): Promise<T> {
    if (this.disposed) return Promise.reject(lostConnectionMessage(cmd));
    this.start();
    const id = this.nextId++;
    const frame =
      options?.body !== undefined
        ? encodeRawCallFrame(id, cmd, options.headers ?? {}, options.body)
        : JSON.stringify({ id, cmd, args });
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { cmd, sent: false, resolve: resolve as (value: unknown) => void, reject });
      this.enqueue({ frame, callId: id });
    });
  }

  subscribeEvent<T = unknown>(event: string, callback: EventCallback<T>): Promise<Unsubscribe> {
    this.start();
    const subscription: Subscription = { callback: callback as EventCallback };
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    set.add(subscription);
    const unsubscribe: Unsubscribe = () => {
      const current = this.listeners.get(event);
      if (!current) return;
      current.delete(subscription);
      if (current.size === 0) this.listeners.delete(event);
    };
    return Promise.resolve(unsubscribe);
  }

  emitEvent(event: string, payload?: unknown): Promise<void> {
    if (this.disposed) return Promise.reject(`Cannot emit "${event}": the bridge is closed`);
    this.start();
    const frame = JSON.stringify({ emit: event, payload: payload === undefined ? null : payload });
    return new Promise<void>((resolve) => this.enqueue({ frame, onSent: resolve }));
  }

  private enqueue(entry: OutboxEntry): void {
    if (this.socket && this.socket.readyState === SOCKET_OPEN && this.outbox.length === 0) {
      this.transmit(this.socket, entry);
    } else {
      this.outbox.push(entry);
    }
  }

  private transmit(socket: BridgeSocket, entry: OutboxEntry): void {
    socket.send(entry.frame);
    if (entry.callId !== undefined) {
      const call = this.pending.get(entry.callId);
      if (call) call.sent = true;
    }
    entry.onSent?.();
  }

  private connect(): void {
    this.reconnectTimer = null;
    if (this.disposed) return;
    this.state.value = 'connecting';
    let socket: BridgeSocket;
    try {
      socket = this.createSocket(this.url);
    } catch (error) {
      console.warn('[bridge] could not open the socket:', error);
      this.scheduleReconnect();
      return;
    }
    socket.binaryType = 'arraybuffer';
    this.socket = socket;
    socket.onopen = () => {
      if (this.socket !== socket) return;
      this.failedAttempts = 0;
      this.state.value = 'connected';
      this.flush(socket);
    };
    socket.onmessage = (event) => {
      if (this.socket === socket) this.receive(event.data);
    };
    socket.onerror = () => {
      // A close event always follows; that is where the state changes.
    };
    socket.onclose = () => {
      if (this.socket !== socket) return;
      if (this.inbound.length > 0) this.inbound.push({ kind: 'close', socket });
      else this.closed(socket);
    };
  }

  private closed(socket: BridgeSocket): void {
    if (this.socket !== socket) return;
    this.socket = null;
    this.failSentCalls();
    this.state.value = 'disconnected';
    this.scheduleReconnect();
  }

  private flush(socket: BridgeSocket): void {
    while (this.outbox.length > 0 && this.socket === socket && socket.readyState === SOCKET_OPEN) {
      const entry = this.outbox.shift() as OutboxEntry;
      this.transmit(socket, entry);
    }
  }

  private failSentCalls(): void {
    for (const [id, call] of this.pending) {
      if (!call.sent) continue;
      this.pending.delete(id);
      call.reject(lostConnectionMessage(call.cmd));
    }
  }

  private scheduleReconnect(): void {
    if (this.disposed) return;
    const delay = Math.min(this.maxDelay, this.initialDelay * 2 ** this.failedAttempts);
    this.failedAttempts = Math.min(this.failedAttempts + 1, 30);
    this.state.value = 'disconnected';
    this.reconnectTimer = this.setTimer(() => this.connect(), delay);
  }

  private receive(data: unknown): void {
    if (isArrayBuffer(data)) {
      const event = decodeEventFrame(data);
      if (!event) {
        console.warn('[bridge] ignored a binary frame that is not an event');
        return;
      }
      const parse = { value: event };
      if (this.inbound.length === 0) this.handle('', parse);
      else this.inbound.push({ kind: 'frame', text: '', parse });
      return;
    }
    if (typeof data !== 'string') return;
    const parser = data.length >= this.largeFrameLength ? this.parser() : null;
    if (!parser) {
      if (this.inbound.length === 0) this.handle(data, 'here');
      else this.inbound.push({ kind: 'frame', text: data, parse: 'here' });
      return;
    }
    const entry: Inbound = { kind: 'frame', text: data, parse: 'pending' };
    this.inbound.push(entry);
    const queue = this.inbound;
    parser.parse(data).then(
      (parse) => {
        entry.parse = parse;
        if (this.inbound === queue) this.queueStep();
      },
      (error: unknown) => {
        // The frame is parsed here when its turn comes, and so is every later one.
        if (this.frameParser === parser) {
          console.warn('[bridge] the frame parser failed; parsing on the page:', error);
          parser.close();
          this.frameParser = false;
        }
        entry.parse = 'here';
        if (this.inbound === queue) this.queueStep();
      },
    );
  }

  /** The frame parser, started at the first large frame; null when there is none. */
  private parser(): FrameParser | null {
    if (this.frameParser === null) {
      try {
        this.frameParser = this.createFrameParser() ?? false;
      } catch (error) {
        console.warn('[bridge] could not start the frame parser:', error);
        this.frameParser = false;
      }
    }
    return this.frameParser || null;
  }

  /**
   * Handles the first waiting frame once it is parsed, each in a task of its
   * own as the socket's own events would be: what an answer's awaits do runs
   * before the next frame is handled.
   */
  private queueStep(): void {
    const head = this.inbound[0];
    if (this.stepQueued || !head || (head.kind === 'frame' && head.parse === 'pending')) return;
    this.stepQueued = true;
    const queue = this.inbound;
    this.queueTask(() => {
      if (this.inbound !== queue) return;
      this.stepQueued = false;
      const entry = queue.shift();
      if (entry?.kind === 'close') this.closed(entry.socket);
      else if (entry && entry.parse !== 'pending') this.handle(entry.text, entry.parse);
      if (this.inbound === queue) this.queueStep();
    });
  }

  private handle(text: string, parse: FrameParse): void {
    const parsed = parse === 'here' ? parseText(text) : parse;
    if (parsed === 'invalid') {
      console.warn('[bridge] ignored a frame that is not JSON');
      return;
    }
    const message = parsed.value;
    if (typeof message !== 'object' || message === null || Array.isArray(message)) return;
    const record = message as Record<string, unknown>;
    if (typeof record.event === 'string') {
      this.dispatch(record.event, record.payload === undefined ? null : record.payload);
      return;
    }
    if (typeof record.id !== 'number') return;
    const call = this.pending.get(record.id);
    if (!call) return;
    this.pending.delete(record.id);
    if (Object.prototype.hasOwnProperty.call(record, 'err')) call.reject(record.err);
    else call.resolve(record.ok === undefined ? null : record.ok);
  }

  private dispatch(event: string, payload: unknown): void {
    const set = this.listeners.get(event);
    if (!set) return;
    for (const subscription of [...set]) {
      // A listener removed by an earlier one in this same round is not called.
      if (!set.has(subscription)) continue;
      try {
        subscription.callback(payload);
      } catch (error) {
        console.error(`[bridge] a "${event}" listener failed:`, error);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The page's bridge

/** "widget" for the widget's hash route, else "main". */
export function windowLabelForHash(hash: string): 'main' | 'widget' {
  return /^#\/widget(?:[/?]|$)/.test(hash) ? 'widget' : 'main';
}

export function bridgeUrlFor(location: Pick<Location, 'protocol' | 'host' | 'hash'>): string {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}/bridge?window=${windowLabelForHash(location.hash)}`;
}

/** A module worker parses the page's large frames; null where there are no workers. */
function startFrameParser(): FrameParser | null {
  if (typeof Worker === 'undefined') return null;
  const worker = new Worker(new URL('./frameParser.worker.ts', import.meta.url), { type: 'module' });
  return new WorkerFrameParser(worker as unknown as ParserWorker);
}

/** Browser tests lower the large-frame length to send small libraries through the worker. */
function largeFrameLengthSetting(): number | undefined {
  try {
    const value = Number(window.localStorage.getItem('sonvale.largeFrameLength') ?? '');
    return Number.isInteger(value) && value > 0 ? value : undefined;
  } catch {
    return undefined;
  }
}

const currentBridge = signal<Bridge | null>(null);

function pageBridge(): Bridge {
  let bridge = currentBridge.peek();
  if (!bridge) {
    bridge = new Bridge({
      url: bridgeUrlFor(window.location),
      createFrameParser: startFrameParser,
      largeFrameLength: largeFrameLengthSetting(),
    });
    currentBridge.value = bridge;
  }
  return bridge;
}

/** Replaces the page's bridge (tests); returns the previous one, which is left as it is. */
export function setPageBridge(bridge: Bridge | null): Bridge | null {
  const previous = currentBridge.peek();
  currentBridge.value = bridge;
  return previous;
}

/** The connection state of the page's bridge, for the first screen and the status displays. */
export const connectionState: ReadonlySignal<ConnectionState> = computed(
  () => currentBridge.value?.state.value ?? 'disconnected',
);

export function connectBridge(): void {
  pageBridge().start();
}

export function callCommand<T = unknown>(cmd: string, args: object = {}, options?: CallOptions): Promise<T> {
  return pageBridge().callCommand<T>(cmd, args, options);
}

export function subscribeEvent<T = unknown>(event: string, callback: EventCallback<T>): Promise<Unsubscribe> {
  return pageBridge().subscribeEvent<T>(event, callback);
}

export function emitEvent(event: string, payload?: unknown): Promise<void> {
  return pageBridge().emitEvent(event, payload);
}

/** A URL under which the server serves a local file (only inside the recordings folder). */
export function localFileUrl(path: string): string {
  return `${window.location.origin}/asset/${encodeURIComponent(path)}`;
}

// ---------------------------------------------------------------------------
// Debug hook for browser tests and manual poking; off unless asked for.

export interface DebugBridge {
  callCommand: typeof callCommand;
  subscribeEvent: typeof subscribeEvent;
  emitEvent: typeof emitEvent;
}

declare global {
  interface Window {
    __sonvale?: DebugBridge;
  }
}

function installDebugHook(): void {
  if (typeof window === 'undefined') return;
  let enabled = false;
  try {
    enabled = window.localStorage.getItem('sonvale.debugBridge') === '1';
  } catch {
    enabled = false;
  }
  if (enabled) window.__sonvale = { callCommand, subscribeEvent, emitEvent };
}

installDebugHook();
