import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { JsonObject } from '../api/common';
import { setLocale } from '../i18n';
import { transcriptWindow } from './transcript';
import { evaluateDecision } from './decision';
import { coachConfig, createLoopHarness, type LoopHarness } from './testHarness';

const LONG = 'We need the price of the premium plan for fifty seats';

describe('transcript window', () => {
  const line = (end: number, text: string) => ({ start: end - 1, end, text });

  it.each([
    ['utterances within windowSec of the last one', [line(10, 'old'), line(95, 'kept one'), line(100, 'kept two')], 'x', 10, 'kept one kept two'],
    ['utterances win over the final text', [line(1, 'only')], 'final text ignored', 90, 'only'],
    ['final text: 140 characters a second', [], 'a'.repeat(20_000), 90, 'a'.repeat(12_600)],
    ['final text: at most 18,000', [], 'b'.repeat(20_000), 600, 'b'.repeat(18_000)],
  ])('%s', (_name, utterances, finalText, windowSec, expected) => {
    expect(transcriptWindow(utterances, finalText, windowSec)).toBe(expected);
  });

  it('keeps the last 18,000 units of joined utterances', () => {
    const text = transcriptWindow([line(1, 'x'.repeat(10_000)), line(2, 'y'.repeat(10_000))], '', 90);
    expect(text).toHaveLength(18_000);
    expect(text.endsWith('y')).toBe(true);
  });
});

describe('decision answers', () => {
  it.each([
    // probabilities, action, threshold setting -> acting, decision, message
    [{ wait: 0.1, suggest: 0.6, research: 0.3 }, 'suggest', 0.8, true, 'suggest', 'ch.dec.suggest'],
    [{ wait: 0.1, suggest: 0.3, research: 0.6 }, 'research', 0.8, true, 'research', 'ch.dec.research'],
    [{ wait: 0.5, suggest: 0.25, research: 0.25 }, 'wait', 0.4, true, 'suggest', 'ch.dec.suggest'],
    [{ wait: 0.5, suggest: 0.2, research: 0.3 }, 'wait', 0.4, true, 'research', 'ch.dec.research'],
    [{ wait: 0.5, suggest: 0.3, research: 0.2 }, 'suggest', 0.95, false, 'suggest', 'ch.dec.belowThreshold'],
    [{ wait: 0.9, suggest: 0.1 }, 'wait', 0.8, false, 'wait', 'ch.dec.wait'],
    [{ suggest: 0.9 }, 'suggest', 0.8, false, 'suggest', 'ch.dec.belowThreshold'],
    // Out-of-range thresholds act as 0.8.
    [{ wait: 0.25, suggest: 0.75 }, 'suggest', 0.3, false, 'suggest', 'ch.dec.belowThreshold'],
    [{ wait: 0.15, suggest: 0.85 }, 'suggest', 1, true, 'suggest', 'ch.dec.suggest'],
  ])('%j %s at %s', (probabilities, action, threshold, acting, decision, message) => {
    const outcome = evaluateDecision({ action, probabilities }, threshold);
    expect(outcome).toMatchObject({ acting, decision, message });
  });
});

describe('copilot loop', () => {
  let h: LoopHarness;

  beforeEach(async () => {
    vi.useFakeTimers();
    await setLocale('en');
    h = createLoopHarness();
  });

  afterEach(() => {
    h.dispose();
    vi.useRealTimers();
  });

  const decisionAnswer = (wait: number, action = 'suggest') => ({
    action,
    confidence: 0.9,
    probabilities: { wait, suggest: 1 - wait, research: 0 },
    model: 'orv-test',
    inputTokens: 120,
    outputTokens: null,
    elapsedMs: 5,
  });

  it('decides on a fixed-rate timer, once per project and window, then streams a suggestion', async () => {
    await h.start();
    h.say(LONG);
    await h.tick(3999);
    expect(h.commands('ai_coach_decide')).toHaveLength(0);
    await h.tick(1);
    const [decide] = h.commands('ai_coach_decide');
    expect(decide?.args.input).toEqual({ runId: 'run-1', transcript: LONG, recentSuggestions: [], model: 'orv-1.13.0', timeoutMs: 6000, provider: 'orv' });
    expect(h.loop.requests.value[0]).toMatchObject({ kind: 'decision', phase: 'evaluating' });

    // While the decision runs, ticks do nothing.
    await h.tick(4000);
    expect(h.commands('ai_coach_decide')).toHaveLength(1);

    await h.answer('ai_coach_decide', decisionAnswer(0.1));
    expect(h.loop.requests.value[1]).toMatchObject({
      kind: 'decision',
      phase: 'complete',
      decision: 'suggest',
      model: 'orv-test',
      inputTokens: 120,
      actionThreshold: 0.8,
    });
    expect(h.loop.requests.value[1]).not.toHaveProperty('outputTokens');
    const [suggest] = h.commands('ai_coach_suggest');
    expect(suggest?.args).toMatchObject({ runId: 'run-2', transcript: LONG, projectId: null, responseMode: 'bullets', timeoutMs: 30000 });
    expect(suggest?.args.providerCfg).toEqual({ kind: 'openai', apiKey: 'sk', model: 'gpt-4o-mini' });

    await h.event('coach:delta', { type: 'delta', runId: 'run-2', text: 'Ask about ' });
    await h.event('coach:delta', { type: 'delta', runId: 'run-2', text: 'seats.' });
    expect(h.loop.suggestions.value[0]?.text).toBe('');
    expect(h.frame()).toBe(1);
    expect(h.loop.suggestions.value[0]).toMatchObject({ text: 'Ask about seats.', status: 'streaming' });
    await h.event('coach:delta', { type: 'delta', runId: 'run-2', text: ' Now.' });
    await h.event('coach:delta', { type: 'done', runId: 'run-2', reason: 'complete' });
    expect(h.loop.suggestions.value[0]).toMatchObject({ text: 'Ask about seats. Now.', status: 'complete' });
    await h.answer('ai_coach_suggest', null);

    // Same project and window: no second decision; a new window is sent.
    await h.tick(8000);
    expect(h.commands('ai_coach_decide')).toHaveLength(1);
    h.say(`${LONG}, and the discount`);
    await h.tick(4000);
    expect(h.commands('ai_coach_decide')).toHaveLength(2);
    expect(h.commands('ai_coach_decide')[1]?.args.input).toMatchObject({ recentSuggestions: ['Ask about seats. Now.'] });
  });

  it('never sends a window of 11 characters; "Suggest now" with it says short-transcript', async () => {
    await h.start();
    h.say('  eleven_chr  ');
    await h.tick(12_000);
    expect(h.commands('ai_coach_decide')).toHaveLength(0);
    await h.loop.triggerNow();
    expect(h.loop.lastTriggerReason.value).toBe('short-transcript');
    h.say('twelve_chars');
    await h.tick(4000);
    expect(h.commands('ai_coach_decide')).toHaveLength(1);
  });

  it('sends the same window again after the decider, model or key changes', async () => {
    await h.start();
    h.say(LONG);
    await h.tick(4000);
    await h.answer('ai_coach_decide', decisionAnswer(0.9, 'wait'));
    expect(h.loop.requests.value[0]).toMatchObject({ phase: 'skipped', message: 'Keep listening; no need to intervene' });
    const changes: JsonObject[] = [{ orv: { model: 'orv-2' } }, { orv: { model: 'orv-2', apiKey: 'k' } }];
    for (const change of changes) {
      h.setConfig(change);
      await h.tick(4000);
      await h.answer('ai_coach_decide', decisionAnswer(0.9, 'wait'));
    }
    h.setInputs({ decider: 'sonvale-cloud' });
    await h.tick(4000);
    expect(h.commands('ai_coach_decide').map((call) => (call.args.input as { provider: string }).provider)).toEqual([
      'orv',
      'orv',
      'orv',
      'sonvale-cloud',
    ]);
  });

  it('runs the timer only while every condition holds, restarting the period on a change', async () => {
    await h.start();
    h.say(LONG);
    h.setConfig({ minIntervalMs: 100 });
    await h.tick(249);
    expect(h.commands('ai_coach_decide')).toHaveLength(0);
    await h.tick(1);
    expect(h.commands('ai_coach_decide')).toHaveLength(1);
    await h.answer('ai_coach_decide', decisionAnswer(0.9, 'wait'));

    for (const [change, name] of [
      [{ capturePaused: true }, 'capture paused'],
      [{ active: false }, 'inactive'],
      [{ decider: 'sonvale-cloud', cloudAiPaused: true }, 'cloud paused'],
    ] as const) {
      h.say(`${LONG} ${name}`);
      h.setInputs(change);
      await h.tick(1000);
      expect(h.commands('ai_coach_decide'), name).toHaveLength(1);
      h.setInputs({ capturePaused: false, active: true, decider: 'orv', cloudAiPaused: false });
    }
    h.loop.setPaused(true);
    await h.tick(1000);
    h.loop.setPaused(false);
    h.setConfig({ automatic: false });
    await h.tick(1000);
    expect(h.commands('ai_coach_decide')).toHaveLength(1);
    h.setConfig({ automatic: true });
    await h.tick(250);
    expect(h.commands('ai_coach_decide')).toHaveLength(2);
  });

  it('cancels the right runs with the right reason when the inputs change', async () => {
    const reasonsAfter = async (
      setup: (h: LoopHarness) => Promise<void>,
      change: (h: LoopHarness) => void,
    ): Promise<Record<string, string>> => {
      h.dispose();
      h = createLoopHarness();
      await h.start();
      h.say(LONG);
      await setup(h);
      change(h);
      await h.settle();
      return Object.fromEntries(
        h.loop.requests.value.filter((entry) => entry.phase === 'cancelled').map((entry) => [entry.kind, entry.message]),
      );
    };
    // A decision in flight, an automatic suggestion, a manual one and a question.
    const decisionRunning = async (h: LoopHarness) => {
      await h.tick(4000);
    };
    const automaticRunning = async (h: LoopHarness) => {
      await h.tick(4000);
      await h.answer('ai_coach_decide', decisionAnswer(0.1));
    };
    const manualRunning = async (h: LoopHarness) => {
      void h.loop.triggerNow();
      await h.settle();
    };
    const questionRunning = async (h: LoopHarness) => {
      h.loop.elaborateNow('What is the price?').catch(() => {});
      await h.settle();
    };

    expect(await reasonsAfter(decisionRunning, (h) => h.setInputs({ activeProjectId: 'p2' }))).toEqual({ decision: 'Project updated' });
    expect(await reasonsAfter(questionRunning, (h) => h.setInputs({ active: false }))).toEqual({ question: 'Recording ended' });
    expect(await reasonsAfter(automaticRunning, (h) => h.loop.setPaused(true))).toEqual({ suggestion: 'Automatic help paused' });
    expect(await reasonsAfter(manualRunning, (h) => h.loop.setPaused(true))).toEqual({});
    expect(await reasonsAfter(decisionRunning, (h) => h.setInputs({ capturePaused: true }))).toEqual({ decision: 'Automatic help paused' });
    expect(await reasonsAfter(questionRunning, (h) => h.setInputs({ systemDoc: 'Be brief' }))).toEqual({ question: 'The consultation context changed' });
    expect(await reasonsAfter(questionRunning, (h) => h.setInputs({ consultation: true }))).toEqual({ question: 'The consultation context changed' });
    expect(await reasonsAfter(questionRunning, (h) => h.setInputs({ consultationProjectId: 'p9', active: false }))).toEqual({ question: 'Recording ended' });
    expect(await reasonsAfter(questionRunning, (h) => h.setConfig({ enabled: false }))).toEqual({ question: 'Tavrel turned off' });
    expect(await reasonsAfter(decisionRunning, (h) => h.setConfig({ ragEnabled: false }))).toEqual({});
    expect(
      await reasonsAfter(
        async (h) => {
          h.setInputs({ active: false });
          await questionRunning(h);
        },
        (h) => h.setInputs({ consultationProjectId: 'p3' }),
      ),
    ).toEqual({ question: 'The wiki changed' });
    expect(
      await reasonsAfter(
        async (h) => {
          h.setInputs({ active: false });
          await questionRunning(h);
        },
        (h) => h.setInputs({ active: true }),
      ),
    ).toEqual({ question: 'The recording has started' });
    expect(
      await reasonsAfter(
        async (h) => {
          h.setConfig({ ragEnabled: false });
          h.setInputs({ active: false });
          await questionRunning(h);
        },
        (h) => h.setInputs({ consultationProjectId: 'p3' }),
      ),
    ).toEqual({});
  });

  it('lets "Suggest now" replace an automatic suggestion, never the other way round', async () => {
    await h.start();
    h.say(LONG);
    await h.tick(4000);
    await h.answer('ai_coach_decide', decisionAnswer(0.1));
    expect(h.commands('ai_coach_suggest')).toHaveLength(1);
    void h.loop.triggerNow();
    await h.settle();
    expect(h.loop.requests.value.find((entry) => entry.id === 'run-2')).toMatchObject({
      phase: 'cancelled',
      message: 'Replaced by a newer request',
    });
    expect(h.loop.suggestions.value.map((card) => [card.id, card.status])).toEqual([
      ['run-3', 'streaming'],
      ['run-2', 'cancelled'],
    ]);
    expect(h.commands('ai_coach_cancel').map((call) => call.args.runId)).toEqual(['run-2']);

    // A decision that says "act" while the manual run streams starts nothing.
    h.say(`${LONG} again`);
    await h.event('coach:delta', { type: 'done', runId: 'run-2', reason: 'cancelled' });
    expect(h.loop.suggestions.value[1]?.status).toBe('cancelled');
  });

  it('drops late deltas, answers and events of cancelled runs', async () => {
    await h.start();
    h.say(LONG);
    void h.loop.triggerNow();
    await h.settle();
    await h.event('coach:delta', { type: 'delta', runId: 'run-1', text: 'shown later? ' });
    h.loop.cancelPending();
    await h.event('coach:delta', { type: 'delta', runId: 'run-1', text: 'late' });
    await h.event('coach:progress', { runId: 'run-1', phase: 'reading', message: 'late' });
    await h.answer('ai_coach_suggest', null);
    h.frame();
    expect(h.loop.suggestions.value[0]).toMatchObject({ text: '', status: 'cancelled' });
    expect(h.loop.requests.value[0]).toMatchObject({ phase: 'cancelled', message: 'Cancelled by the user' });
  });

  it('caps cards at 5, activity at 24 and logs at 50', async () => {
    await h.start();
    h.say(LONG);
    for (let i = 0; i < 7; i += 1) {
      void h.loop.triggerNow();
      await h.settle();
    }
    expect(h.loop.suggestions.value).toHaveLength(5);
    for (let i = 0; i < 60; i += 1) await h.event('coach:log', { ts: i, level: 'info', runId: null, message: `line ${i}` });
    expect(h.loop.logs.value).toHaveLength(50);
    expect(h.loop.logs.value[0]?.message).toBe('line 59');
    for (let i = 0; i < 20; i += 1) {
      void h.loop.triggerNow();
      await h.settle();
    }
    expect(h.loop.requests.value).toHaveLength(24);
  });

  it('updates a card at most once per frame however many deltas arrive', async () => {
    await h.start();
    h.say(LONG);
    void h.loop.triggerNow();
    await h.settle();
    let updates = 0;
    const stop = h.loop.suggestions.subscribe(() => (updates += 1));
    updates = 0;
    let frames = 0;
    // 5,000 deltas over one second at 60 frames a second.
    for (let i = 0; i < 5000; i += 1) {
      h.bridge.socket().receive({ event: 'coach:delta', payload: { type: 'delta', runId: 'run-1', text: 'x' } });
      if (i % 84 === 83) frames += h.frame();
    }
    frames += h.frame();
    stop();
    expect(updates).toBeLessThanOrEqual(frames);
    expect(frames).toBeLessThanOrEqual(61);
    expect(h.loop.suggestions.value[0]?.text).toHaveLength(5000);
  });

  it('takes phases and messages from progress, and sources onto the card', async () => {
    await h.start();
    h.say(LONG);
    void h.loop.triggerNow();
    await h.settle();
    const sources = [{ chunkId: 'c1', documentName: 'Prices.md', chunkIndex: 0, text: 'x', score: 0.1 }];
    await h.event('coach:progress', { runId: 'run-1', phase: 'reading', message: 'Reading Prices.md', sources });
    expect(h.loop.requests.value[0]).toMatchObject({ phase: 'reading', message: 'Reading Prices.md' });
    expect(h.loop.suggestions.value[0]?.sources).toEqual(sources);
    await h.event('coach:progress', { runId: 'other', phase: 'generating', message: 'not ours' });
    expect(h.loop.requests.value[0]?.message).toBe('Reading Prices.md');
  });

  it('flushes streamed text by a timer while the page is hidden', async () => {
    await h.start();
    h.say(LONG);
    void h.loop.triggerNow();
    await h.settle();
    h.setHidden(true);
    await h.event('coach:delta', { type: 'delta', runId: 'run-1', text: 'while hidden' });
    await h.tick(100);
    expect(h.loop.suggestions.value[0]?.text).toBe('while hidden');
  });

  it('ends a run with its done event before the command returns; the return changes nothing', async () => {
    h.setConfig({ provider: 'sonvale-cloud' });
    await h.start();
    h.say(LONG);
    void h.loop.triggerNow();
    await h.settle();
    expect(h.commands('ai_coach_suggest')[0]?.args.providerCfg).toEqual({ kind: 'sonvale-cloud', apiKey: 'device-token', model: 'claude-haiku-5-5' });
    await h.event('coach:delta', { type: 'done', runId: 'run-1', reason: 'timeout' });
    expect(h.loop.lastError.value).toBe('The response could not be completed');
    expect(h.loop.suggestions.value[0]?.status).toBe('timeout');
    await h.answer('ai_coach_suggest', null);
    expect(h.loop.suggestions.value[0]?.status).toBe('timeout');
    expect(h.reports).toEqual([]);
  });

  it('reports a completed cloud suggestion as used once, whichever of done and return comes first', async () => {
    h.setConfig({ provider: 'sonvale-cloud' });
    await h.start();
    h.say(LONG);
    void h.loop.triggerNow();
    await h.settle();
    await h.event('coach:delta', { type: 'done', runId: 'run-1', reason: 'complete' });
    await h.answer('ai_coach_suggest', null);
    expect(h.reports).toEqual(['used']);
    void h.loop.triggerNow();
    await h.settle();
    await h.answer('ai_coach_suggest', null);
    await h.event('coach:delta', { type: 'done', runId: 'run-2', reason: 'complete' });
    expect(h.reports).toEqual(['used', 'used']);
  });

  it('words failures: the missing decision key, cloud codes, and reports credits', async () => {
    h.setInputs({ decider: 'sonvale-cloud' });
    await h.start();
    h.say(LONG);
    await h.tick(4000);
    await h.fail('ai_coach_decide', 'cloud_ai_error:no_credits');
    expect(h.reports).toEqual(['no_credits']);
    expect(h.loop.requests.value[0]).toMatchObject({ phase: 'error' });
    expect(h.loop.lastError.value).not.toContain('cloud_ai_error');

    h.setInputs({ decider: 'orv' });
    await h.tick(4000);
    await h.fail('ai_coach_decide', 'Orvessa API key is not configured');
    expect(h.loop.lastError.value).toBe('The Orvessa API key is missing. Add it in Settings → Tavrel.');

    void h.loop.triggerNow();
    await h.settle();
    await h.fail('ai_coach_suggest', 'HTTP 500 Internal Server Error');
    expect(h.loop.suggestions.value[0]).toMatchObject({ status: 'error', text: 'HTTP 500 Internal Server Error' });
    void h.loop.triggerNow();
    await h.settle();
    await h.event('coach:delta', { type: 'error', runId: 'run-4', message: 'cloud_ai_error:paused' });
    expect(h.reports).toEqual(['no_credits', 'paused']);
  });

  it('sends at least 90 s to the built-in engine, starting it when installed', async () => {
    h.setConfig({ provider: 'local', timeoutMs: 20_000 });
    await h.start();
    h.say(LONG);
    void h.loop.triggerNow();
    await h.settle();
    expect(h.commands('ai_coach_suggest')[0]?.args).toMatchObject({
      timeoutMs: 90_000,
      providerCfg: { kind: 'ollama', url: 'http://127.0.0.1:4321', model: 'qwen2.5:3b-instruct-q4_K_M' },
    });
  });

  it('fails a run with the engine text when the engine is not installed', async () => {
    h.dispose();
    h = createLoopHarness({ config: coachConfig({ provider: 'local' }) }, { engine_status: { state: 'not_installed' } });
    await h.start();
    h.say(LONG);
    await h.loop.triggerNow();
    expect(h.commands('ai_coach_suggest')).toHaveLength(0);
    expect(h.loop.suggestions.value[0]).toMatchObject({ status: 'error', text: 'Local engine not installed. Go to Settings → Tavrel.' });
    expect(h.loop.lastError.value).toBe('Local engine not installed. Go to Settings → Tavrel.');
  });

  describe('questions', () => {
    it('refuses a short question with no transcript and sends nothing', async () => {
      h.setInputs({ active: false });
      await h.start();
      await expect(h.loop.elaborateNow('hi')).rejects.toThrow('Write a question or record a little of the conversation first.');
      expect(h.commands('ai_coach_elaborate')).toHaveLength(0);
    });

    it('refuses while unlinked or off', async () => {
      await expect(h.loop.elaborateNow('What is the price?')).rejects.toThrow('Still connecting to the Tavrel');
      await h.start();
      h.setConfig({ enabled: false });
      await expect(h.loop.elaborateNow('What is the price?')).rejects.toThrow('The Tavrel is off');
    });

    it('sends the consultation snapshot: no transcript, the consultation project, 90 s when investigating', async () => {
      h.setInputs({ active: false, consultation: true, consultationProjectId: 'p1', activeProjectId: null, systemDoc: 'Be brief' });
      await h.start();
      const answer = h.loop.elaborateNow('What is the price?');
      await h.settle();
      expect(h.commands('ai_coach_elaborate')[0]?.args.input).toEqual({
        runId: 'run-1',
        investigate: true,
        providerCfg: { kind: 'openai', apiKey: 'sk', model: 'gpt-4o-mini' },
        systemDoc: 'Be brief',
        transcript: '',
        projectId: 'p1',
        userFocus: 'What is the price?',
        timeoutMs: 90_000,
      });
      await h.answer('ai_coach_elaborate', { answer: 'It costs 9 €.', rag: { projectId: 'p1', query: 'price', context: '', hits: [{ text: 'a', score: 0.1 }] } });
      await expect(answer).resolves.toMatchObject({ answer: 'It costs 9 €.', rag: { hits: [{ text: 'a' }] } });
      expect(h.loop.requests.value[0]).toMatchObject({ phase: 'complete', message: 'Response completed · 1 sources consulted' });
    });

    it('uses the recording window and the active project during a meeting', async () => {
      h.setInputs({ activeProjectId: 'p-active', consultationProjectId: 'p-other' });
      await h.start();
      h.say(LONG);
      void h.loop.elaborateNow(undefined, false).catch(() => {});
      await h.settle();
      expect(h.commands('ai_coach_elaborate')[0]?.args.input).toMatchObject({
        transcript: LONG,
        projectId: 'p-active',
        userFocus: null,
        investigate: false,
        timeoutMs: 30_000,
      });
    });

    it('is cancelled by a mode switch and fails with the consultation text', async () => {
      h.setInputs({ active: false });
      await h.start();
      const answer = h.loop.elaborateNow('What is the price?');
      await h.settle();
      h.setInputs({ consultation: true });
      await h.answer('ai_coach_elaborate', { answer: 'late', rag: { hits: [] } });
      await expect(answer).rejects.toThrow('The question was cancelled because the consultation changed.');
      expect(h.loop.requests.value[0]).toMatchObject({ phase: 'cancelled', message: 'The consultation context changed' });
      expect(h.commands('ai_coach_cancel').map((call) => call.args.runId)).toEqual(['run-1']);
    });

    it('cancels a running suggestion and earlier question, not a decision', async () => {
      await h.start();
      h.say(LONG);
      await h.tick(4000);
      void h.loop.triggerNow();
      await h.settle();
      void h.loop.elaborateNow('First question?').catch(() => {});
      await h.settle();
      void h.loop.elaborateNow('Second question?').catch(() => {});
      await h.settle();
      const byKind = h.loop.requests.value.map((entry) => [entry.kind, entry.phase, entry.message]);
      expect(byKind).toEqual([
        ['question', 'searching', 'Researching the project wiki'],
        ['question', 'cancelled', 'New user question'],
        ['suggestion', 'cancelled', 'New user question'],
        ['decision', 'evaluating', 'Checking for an important pending doubt'],
      ]);
    });

    it('shows a cloud failure in its own words and reports it', async () => {
      h.setInputs({ active: false });
      await h.start();
      const answer = h.loop.elaborateNow('What is the price?');
      await h.settle();
      await h.fail('ai_coach_elaborate', 'cloud_ai_error:no_credits');
      await expect(answer).rejects.toThrow(/credits/i);
      expect(h.reports).toEqual(['no_credits']);
      expect(h.loop.requests.value[0]?.phase).toBe('error');
    });
  });

  it('stays unlinked when a subscription fails', async () => {
    h.dispose();
    const { CopilotLoop } = await import('./loop');
    const failing = new CopilotLoop({
      inputs: () => h.inputs.value,
      transcript: h.transcript,
      getSessionMs: () => 0,
      onCloudAi: () => {},
      backend: {
        decide: vi.fn(),
        cancelDecision: vi.fn(),
        suggest: vi.fn(),
        elaborate: vi.fn(),
        cancel: vi.fn(),
        providerConfig: vi.fn(),
        subscribeDelta: () => Promise.resolve(() => {}),
        subscribeProgress: () => Promise.reject(new Error('no')),
        subscribeLog: () => Promise.resolve(() => {}),
      },
    });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    failing.start();
    await h.settle();
    expect(failing.linked.value).toBe(false);
    expect(failing.lastError.value).toBe('Could not connect to Tavrel activity.');
    await failing.triggerNow();
    expect(failing.lastError.value).toBe('Connecting to Tavrel activity… Try again in a moment.');
    failing.dispose();
    h = createLoopHarness();
  });
});
