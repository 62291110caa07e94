import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { everyFrame } from './everyFrame';

describe('everyFrame', () => {
  let pending: Map<number, FrameRequestCallback>;
  let requests: number;
  let next: number;
  const stops: Array<() => void> = [];
  const register = (callback: (time: number) => void) => {
    const stop = everyFrame(callback);
    stops.push(stop);
    return stop;
  };
  const runFrame = (time: number) => {
    const due = [...pending.values()];
    pending.clear();
    for (const callback of due) callback(time);
  };

  beforeEach(() => {
    pending = new Map();
    requests = 0;
    next = 1;
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((callback) => {
      requests += 1;
      pending.set(next, callback);
      return next++;
    });
    vi.spyOn(window, 'cancelAnimationFrame').mockImplementation((id) => void pending.delete(id));
  });
  afterEach(() => {
    for (const stop of stops.splice(0)) stop();
    vi.restoreAllMocks();
  });

  it('asks the browser for one frame at a time however many draw, and for none once the last one stops', () => {
    const seen: string[] = [];
    const stopMeter = register((time) => seen.push(`meter ${time}`));
    const stopSpectrum = register((time) => seen.push(`spectrum ${time}`));
    expect(pending.size).toBe(1);
    runFrame(16);
    runFrame(33);
    expect(seen).toEqual(['meter 16', 'spectrum 16', 'meter 33', 'spectrum 33']);
    expect(requests).toBe(3);

    stopMeter();
    runFrame(50);
    expect(seen.at(-1)).toBe('spectrum 50');
    stopSpectrum();
    expect(pending.size).toBe(0);
    stopSpectrum();

    register((time) => seen.push(`next recording ${time}`));
    expect(pending.size).toBe(1);
    runFrame(66);
    expect(seen.at(-1)).toBe('next recording 66');
  });

  it('keeps going past a callback that throws, and applies changes made during a frame from the next one', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: string[] = [];
    let stopLater: () => void = () => {};
    register(() => {
      throw new Error('broken');
    });
    register((time) => {
      seen.push(`first ${time}`);
      if (time === 16) {
        stopLater();
        register((t) => seen.push(`added ${t}`));
      }
    });
    stopLater = register((time) => seen.push(`later ${time}`));
    runFrame(16);
    runFrame(33);
    expect(seen).toEqual(['first 16', 'first 33', 'added 33']);
    expect(error).toHaveBeenCalledTimes(2);
    expect(pending.size).toBe(1);
  });
});
