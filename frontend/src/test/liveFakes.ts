// Shared by the live-caption and credits tests: a promise settled from
// outside, a scriptable caption socket and a credits answer.

import type { Credits } from '../lib/api/cloud';
import type { LiveSocket } from '../lib/captions/liveClient';

export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** A caption socket driven by the test: it opens, speaks and closes when told. */
export class FakeLiveSocket implements LiveSocket {
  readyState = 0;
  binaryType = 'blob';
  onopen: LiveSocket['onopen'] = null;
  onclose: LiveSocket['onclose'] = null;
  onerror: LiveSocket['onerror'] = null;
  onmessage: LiveSocket['onmessage'] = null;
  readonly sent: Array<string | ArrayBuffer> = [];
  closeCalls = 0;

  constructor(
    readonly url = '',
    readonly protocols: string[] = [],
  ) {}

  send(data: string | ArrayBuffer): void {
    if (this.readyState !== 1) throw new Error('not open');
    this.sent.push(data);
  }

  close(): void {
    this.closeCalls += 1;
    if (this.readyState <= 1) this.readyState = 2;
  }

  open(): void {
    this.readyState = 1;
    this.onopen?.({});
  }

  message(value: unknown): void {
    this.onmessage?.({ data: JSON.stringify(value) });
  }

  result(transcript: string, isFinal: boolean, words?: unknown[]): void {
    this.message({ type: 'Results', is_final: isFinal, channel: { alternatives: [{ transcript, ...(words ? { words } : {}) }] } });
  }

  serverClose(code: number, wasClean = true, reason = ''): void {
    this.readyState = 3;
    this.onclose?.({ code, reason, wasClean });
  }

  texts(): unknown[] {
    return this.sent.filter((frame): frame is string => typeof frame === 'string').map((frame) => JSON.parse(frame));
  }

  binaries(): ArrayBuffer[] {
    return this.sent.filter((frame): frame is ArrayBuffer => typeof frame !== 'string');
  }
}

/** A `cloud_credits` answer with `balance_mc` milli-credits. */
export function creditsAnswer(balance_mc: number, extra: Partial<Credits> = {}): Credits {
  return {
    balance_mc,
    balance_credits: balance_mc / 1000,
    rates_mc_per_sec: { live: 14, live_multi: 16, file: 6, file_multi: 8 },
    estimate: { live_seconds: 750, file_seconds: 900 },
    cloud_paused: false,
    orv_mc_per_call: 5,
    ...extra,
  };
}
