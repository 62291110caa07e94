import { describe, expect, it } from 'vitest';
import { formatElapsed, rmsLevel } from './dock';

describe('dock', () => {
  it.each([
    [0, '0:00'],
    [65, '1:05'],
    [59.99, '0:59'],
    [3725, '1:02:05'],
    [-4, '0:00'],
    [Number.NaN, '0:00'],
  ])('elapsed %s s reads %s', (seconds, text) => {
    expect(formatElapsed(seconds)).toBe(text);
  });

  it('measures the RMS around the centre byte', () => {
    expect(rmsLevel(new Uint8Array(512).fill(128))).toBe(0);
    expect(rmsLevel(new Uint8Array([0, 0, 0, 0]))).toBe(1);
    expect(rmsLevel(new Uint8Array([64, 192]))).toBeCloseTo(0.5, 6);
  });
});
