import { describe, expect, it } from 'vitest';
import { rmsLevel } from './dock';

describe('dock', () => {
  it('measures the RMS around the centre byte', () => {
    expect(rmsLevel(new Uint8Array(512).fill(128))).toBe(0);
    expect(rmsLevel(new Uint8Array([0, 0, 0, 0]))).toBe(1);
    expect(rmsLevel(new Uint8Array([64, 192]))).toBeCloseTo(0.5, 6);
  });
});
