import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { countWords, onboardingRecord, openingDecision, type OpeningInputs } from './opening';
import { TestCall, type TestCallHost } from './testCall';

describe('when the first-run setup opens', () => {
  const base: OpeningInputs = {
    settingsLoaded: true,
    settingsFailed: false,
    libraryLoaded: true,
    recordingCount: 0,
    document: {},
  };
  it.each<[string, Partial<OpeningInputs>, ReturnType<typeof openingDecision>]>([
    ['settings still loading', { settingsLoaded: false }, 'wait'],
    ['recording list still loading', { libraryLoaded: false }, 'wait'],
    ['settings failed to load', { settingsFailed: true }, 'none'],
    ['already completed', { document: { onboarding: { completedAt: '2026-01-01T00:00:00Z', skipped: true } } }, 'none'],
    ['a library with recordings', { recordingCount: 1 }, 'complete'],
    ['an empty library', {}, 'open'],
    ['an empty completion time', { document: { onboarding: { completedAt: '' } } }, 'open'],
  ])('%s: %s', (_name, change, expected) => {
    expect(openingDecision({ ...base, ...change })).toBe(expected);
  });

  it('records the completion time and the skip', () => {
    expect(onboardingRecord(true, new Date('2026-12-17T08:00:00Z'))).toEqual({
      completedAt: '2026-12-17T08:00:00.000Z',
      skipped: true,
    });
  });

  it.each<[Array<{ text: string }>, string, number]>([
    [[{ text: ' hello  there ' }, { text: 'how\tmuch' }], 'ignored', 4],
    [[], 'one two three', 3],
    [[], '   ', 0],
  ])('counts the words heard', (utterances, transcript, words) => {
    expect(countWords(utterances, transcript)).toBe(words);
  });
});

describe('the test call', () => {
  let recording: boolean;
  let cards: number;
  let tavrel: boolean;
  let override: (() => void) | null;
  let host: TestCallHost & { discardRecording: ReturnType<typeof vi.fn>; triggerNow: ReturnType<typeof vi.fn> };
  let finishStart: (started: boolean) => void;

  beforeEach(() => {
    vi.useFakeTimers();
    recording = false;
    cards = 0;
    tavrel = false;
    override = null;
    host = {
      startRecording: () =>
        new Promise<boolean>((resolve) => {
          finishStart = (started) => {
            recording = started;
            resolve(started);
          };
        }),
      discardRecording: vi.fn(() => {
        recording = false;
        return Promise.resolve();
      }),
      isRecording: () => recording,
      setStopOverride: (next) => {
        override = next;
      },
      tavrelOn: () => tavrel,
      cardCount: () => cards,
      triggerNow: vi.fn(),
      words: () => 7,
    };
  });
  afterEach(() => vi.useRealTimers());

  async function running(test: TestCall) {
    const started = test.start();
    finishStart(true);
    await started;
  }

  it('with Tavrel off ends exactly when the countdown reaches zero, and discards', async () => {
    const test = new TestCall(host);
    await running(test);
    expect([test.phase.value, test.starting.value, test.secondsLeft.value]).toEqual(['test', false, 20]);
    vi.advanceTimersByTime(19_000);
    expect(test.phase.value).toBe('test');
    vi.advanceTimersByTime(1000);
    expect(test.phase.value).toBe('result');
    expect(test.outcome.value).toEqual({ words: 7, suggestions: 0, tavrelOn: false, startFailed: false });
    expect(host.discardRecording).toHaveBeenCalledOnce();
    expect(host.triggerNow).not.toHaveBeenCalled();
    expect(override).toBeNull();
  });

  it('with Tavrel on and no card forces a suggestion at 6 s and waits until 12 s past zero', async () => {
    tavrel = true;
    const test = new TestCall(host);
    await running(test);
    vi.advanceTimersByTime(14_000);
    expect(host.triggerNow).toHaveBeenCalledOnce();
    vi.advanceTimersByTime(6000 + 11_000);
    expect([test.phase.value, test.secondsLeft.value]).toEqual(['test', -11]);
    vi.advanceTimersByTime(1000);
    expect(test.phase.value).toBe('result');
    expect(test.outcome.value).toMatchObject({ suggestions: 0, tavrelOn: true });
  });

  it('forces nothing after an early card, and ends at zero once a card is there', async () => {
    tavrel = true;
    const test = new TestCall(host);
    await running(test);
    vi.advanceTimersByTime(5000);
    cards = 1;
    vi.advanceTimersByTime(15_000);
    expect(host.triggerNow).not.toHaveBeenCalled();
    expect(test.phase.value).toBe('result');
    expect(test.outcome.value).toMatchObject({ suggestions: 1 });
  });

  it('ends at the next check when a card arrives during the grace time', async () => {
    tavrel = true;
    const test = new TestCall(host);
    await running(test);
    vi.advanceTimersByTime(23_000);
    expect(test.phase.value).toBe('test');
    cards = 1;
    test.check();
    expect(test.phase.value).toBe('result');
  });

  it('turns a stop from the tray into the end of the test, saving nothing', async () => {
    const test = new TestCall(host);
    await running(test);
    vi.advanceTimersByTime(5000);
    expect(override).not.toBeNull();
    override!();
    expect(test.phase.value).toBe('result');
    expect(host.discardRecording).toHaveBeenCalledOnce();
    expect(override).toBeNull();
    // The countdown stopped with it.
    vi.advanceTimersByTime(30_000);
    expect(test.secondsLeft.value).toBe(15);
  });

  it('ends at once with the start failure', async () => {
    const test = new TestCall(host);
    const started = test.start();
    finishStart(false);
    await started;
    expect(test.phase.value).toBe('result');
    expect(test.outcome.value?.startFailed).toBe(true);
    expect(host.discardRecording).not.toHaveBeenCalled();
    expect(override).toBeNull();
  });

  it('discards a recording skipped while starting as soon as it has started', async () => {
    const test = new TestCall(host);
    const started = test.start();
    expect(test.starting.value).toBe(true);
    test.close();
    expect(test.phase.value).toBe('none');
    expect(host.discardRecording).not.toHaveBeenCalled();
    finishStart(true);
    await started;
    expect(host.discardRecording).toHaveBeenCalledOnce();
    expect(recording).toBe(false);
    vi.advanceTimersByTime(30_000);
    expect(test.phase.value).toBe('none');
  });

  it('ignores a start while a recording runs', async () => {
    recording = true;
    const test = new TestCall(host);
    await test.start();
    expect(test.phase.value).toBe('none');
  });
});
