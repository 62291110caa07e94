import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { atMostEvery, everyFrame } from './everyFrame';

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

  describe('atMostEvery', () => {
    let now: number;
    beforeEach(() => {
      now = 0;
      vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
      vi.spyOn(performance, 'now').mockImplementation(() => now);
    });
    afterEach(() => vi.useRealTimers());
    const pace = (callback: () => void) => {
      const stop = atMostEvery(80, callback);
      stops.push(stop);
      return stop;
    };
    const elapse = (ms: number) => {
      for (let step = 0; step < ms; step += 1) {
        now += 1;
        vi.advanceTimersByTime(1);
      }
    };

    it('runs on its own timer without asking for frames, and rides on the frame loop while one runs', () => {
      const seen: string[] = [];
      pace(() => seen.push(`meter ${now}`));
      elapse(200);
      expect(seen).toEqual(['meter 80', 'meter 160']);
      expect(requests).toBe(0);

      // The spectrum starts: the timer stops, the frames carry the meter at most once per 80 ms.
      const stopSpectrum = register(() => {});
      elapse(100);
      expect(seen).toEqual(['meter 80', 'meter 160']);
      for (let frame = 0; frame < 12; frame += 1) {
        now += 16;
        runFrame(now);
      }
      expect(seen.slice(2)).toEqual(['meter 316', 'meter 396', 'meter 476']);

      // The spectrum stops: back to the timer, and no frame is asked for any more.
      stopSpectrum();
      expect(pending.size).toBe(0);
      elapse(80);
      expect(seen.at(-1)).toBe('meter 572');
      expect(seen).toHaveLength(6);
    });

    it('stops for good when the returned function is called, on the timer or on frames, and survives a throw', () => {
      const error = vi.spyOn(console, 'error').mockImplementation(() => {});
      let calls = 0;
      const stop = pace(() => {
        calls += 1;
        throw new Error('broken');
      });
      elapse(80);
      register(() => {});
      now += 100;
      runFrame(now);
      expect(calls).toBe(2);
      expect(error).toHaveBeenCalledTimes(2);
      stop();
      now += 100;
      runFrame(now);
      elapse(400);
      expect(calls).toBe(2);
      stop();
    });
  });
});
