import { describe, expect, it } from 'vitest';
import { formatClockHms, formatClockMmss } from './clock';

describe('clocks', () => {
  it.each([
    [0, '0:00'],
    [65, '1:05'],
    [59.99, '0:59'],
    [3725, '1:02:05'],
    [-4, '0:00'],
    [Number.NaN, '0:00'],
  ])('elapsed %s s reads %s', (seconds, text) => {
    expect(formatClockHms(seconds)).toBe(text);
  });

  it.each([
    [0, '0:00', '00:00'],
    [65, '1:05', '01:05'],
    [3725, '1:02:05', '62:05'],
    [75 * 60 + 3, '1:15:03', '75:03'],
    [-3, '0:00', '00:00'],
    [Number.NaN, '0:00', '00:00'],
  ])('%s s is %s as a duration and %s on the clock', (seconds, duration, clock) => {
    expect(formatClockHms(seconds)).toBe(duration);
    expect(formatClockMmss(seconds)).toBe(clock);
  });
});
