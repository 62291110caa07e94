// The two worklet files as the audio thread runs them, with a stub of the
// worklet global scope.
import { describe, expect, it } from 'vitest';
import sourceCode from '../../../public/pcm-source-worklet.js?raw';
import tapCode from '../../../public/pcm-tap-worklet.js?raw';

interface Port {
  posted: Array<{ data: unknown; transfer: unknown[] }>;
  postMessage(data: unknown, transfer?: unknown[]): void;
  onmessage: ((event: { data: unknown }) => void) | null;
}

interface Processor {
  port: Port;
  process(inputs: Float32Array[][], outputs: Float32Array[][]): boolean;
}

function load(code: string): Processor {
  let made: (new () => Processor) | null = null;
  class AudioWorkletProcessor {
    port: Port = {
      posted: [],
      postMessage(data, transfer = []) {
        this.posted.push({ data, transfer });
      },
      onmessage: null,
    };
  }
  const registerProcessor = (_name: string, processor: new () => Processor) => {
    made = processor;
  };
  new Function('AudioWorkletProcessor', 'registerProcessor', code)(AudioWorkletProcessor, registerProcessor);
  if (!made) throw new Error('no processor registered');
  return new (made as new () => Processor)();
}

const QUANTUM = 128;

describe('tap processor', () => {
  it('converts with asymmetric scaling, truncation and clamping', () => {
    const tap = load(tapCode);
    const table: Array<[number, number]> = [
      [1, 32767],
      [-1, -32768],
      [0.5, 16383],
      [-0.5, -16384],
      [1.7, 32767],
      [-3, -32768],
      [0, 0],
    ];
    const frame = new Float32Array(4800);
    table.forEach(([input], i) => (frame[i] = input));
    for (let at = 0; at < 4800; at += QUANTUM) {
      // 4,800 is not a multiple of 128: the last quantum crosses the block edge.
      expect(tap.process([[frame.subarray(at, at + QUANTUM)]], [])).toBe(true);
    }
    expect(tap.port.posted).toHaveLength(1);
    const [{ data, transfer }] = tap.port.posted as [{ data: ArrayBuffer; transfer: unknown[] }];
    expect(data.byteLength).toBe(9600);
    expect(transfer).toEqual([data]);
    const samples = new DataView(data);
    table.forEach(([, expected], i) => expect(samples.getInt16(i * 2, true)).toBe(expected));
  });

  it('cuts blocks across render quanta, averages channels and survives a missing input', () => {
    const tap = load(tapCode);
    const left = new Float32Array(QUANTUM).fill(0.25);
    const right = new Float32Array(QUANTUM).fill(-0.75);
    expect(tap.process([], [])).toBe(true);
    expect(tap.process([[]], [])).toBe(true);
    for (let i = 0; i < 76; i += 1) tap.process([[left, right]], []);
    // 76 × 128 = 9,728 frames: two full blocks, 128 frames waiting.
    expect(tap.port.posted).toHaveLength(2);
    const second = new Int16Array(tap.port.posted[1]?.data as ArrayBuffer);
    expect(second.every((sample) => sample === -8192)).toBe(true);
  });
});

describe('source processor', () => {
  const send = (source: Processor, samples: number[]) =>
    source.port.onmessage?.({ data: new Int16Array(samples).buffer });
  const render = (source: Processor, frames = QUANTUM, channels = 1) => {
    const output = Array.from({ length: channels }, () => new Float32Array(frames));
    source.process([], [output]);
    return output;
  };

  it('plays what arrives, then silence without repeating', () => {
    const source = load(sourceCode);
    send(source, [16384, -32768, 32767]);
    const [first, copy] = render(source, 8, 2) as [Float32Array, Float32Array];
    expect(Array.from(first)).toEqual([0.5, -1, 32767 / 32768, 0, 0, 0, 0, 0]);
    expect(Array.from(copy)).toEqual(Array.from(first));
    expect(Array.from(render(source, 4)[0] as Float32Array)).toEqual([0, 0, 0, 0]);
  });

  it('keeps only the newest 144,000 samples and drops a trailing odd byte', () => {
    const source = load(sourceCode);
    const total = 144000 + 1000;
    const samples = Array.from({ length: total }, (_, i) => (i % 30000) - 15000);
    send(source, samples);
    source.port.onmessage?.({ data: new Uint8Array([0x00, 0x40, 0x7f]).buffer });
    const played: number[] = [];
    for (let i = 0; i < Math.ceil(144001 / QUANTUM) + 1; i += 1) played.push(...(render(source)[0] as Float32Array));
    // The first 1,000 and one more (the odd-byte message added one sample) were dropped.
    expect(played[0]).toBeCloseTo(samples[1001] as number / 32768, 6);
    expect(played[143999 - 1]).toBeCloseTo(samples[total - 1] as number / 32768, 6);
    expect(played[143999]).toBe(0.5);
    expect(played.slice(144000).every((sample) => sample === 0)).toBe(true);
  });
});
