import { signal } from '@preact/signals';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Credits } from '../api/cloud';
import { creditsAnswer, deferred } from '../../test/liveFakes';
import { setLocale } from '../i18n';
import {
  CloudCreditsState,
  CreditPurchase,
  PURCHASE_LIMIT_MS,
  PURCHASE_POLL_MS,
  RECORDING_REFRESH_MS,
  creditLevel,
  type CreditsServices,
} from './creditsState';
import { formatCreditDuration, formatCredits, formatPrice } from './format';

const credits = (balance_mc: number, extra: Partial<Credits> = {}): Credits =>
  creditsAnswer(balance_mc, {
    rates_mc_per_sec: { live: 20, live_multi: 22, file: 9, file_multi: 11 },
    estimate: { live_seconds: 600, file_seconds: 900 },
    ...extra,
  });

function state(answers: Array<() => Promise<Credits>> = [], enabled = true) {
  const calls = { credits: 0 };
  const services: CreditsServices = {
    credits: () => {
      const answer = answers[calls.credits] ?? answers[answers.length - 1] ?? (async () => credits(50_000));
      calls.credits += 1;
      return answer();
    },
    packs: async () => [],
    open: vi.fn(async () => undefined),
  };
  const on = signal(enabled);
  return { state: new CloudCreditsState(services, on), services, calls, enabled: on };
}

describe('credit level', () => {
  it.each([
    [null, 'ok'],
    [credits(9_500), 'low'],
    [credits(10_000), 'ok'],
    [credits(0), 'exhausted'],
    [credits(-5), 'exhausted'],
  ] as const)('%j is %s', (value, level) => {
    expect(creditLevel(value)).toBe(level);
  });
});

describe('CloudCreditsState', () => {
  it('never calls the back end while disabled', async () => {
    const { state: s, calls } = state([], false);
    await s.refresh();
    expect(calls.credits).toBe(0);
  });

  it('keeps only the newest answer, so a slow one cannot undo markExhausted', async () => {
    const slow = deferred<Credits>();
    const { state: s } = state([async () => credits(20_000), () => slow.promise]);
    await s.refresh();
    const refreshing = s.refresh();
    s.markExhausted();
    slow.resolve(credits(80_000));
    await refreshing;
    expect(s.level.value).toBe('exhausted');
    expect(s.credits.value?.estimate).toEqual({ live_seconds: 0, file_seconds: 0 });
    expect(s.credits.value?.rates_mc_per_sec.live).toBe(20);
  });

  it('forgets a balance read with another token, and an answer still on its way for it', async () => {
    const slow = deferred<Credits>();
    const { state: s } = state([async () => credits(20_000), () => slow.promise, async () => Promise.reject({ kind: 'Unauthorized' })]);
    await s.refresh();
    const refreshing = s.refresh();
    s.forget();
    slow.resolve(credits(80_000));
    await refreshing;
    expect(s.credits.value).toBeNull();
    await s.refresh();
    expect(s.credits.value).toBeNull();
    expect(s.error.value).toEqual({ kind: 'Unauthorized' });
  });

  it('marks exhausted before any balance with the default rates', () => {
    const { state: s } = state();
    s.markExhausted();
    expect(s.credits.value?.rates_mc_per_sec).toEqual({ live: 14, live_multi: 16, file: 6, file_multi: 8 });
  });

  it('keeps the last balance on a failure, and the paused mark until a success', async () => {
    const { state: s } = state([async () => credits(20_000), async () => Promise.reject({ kind: 'Paused' }), async () => credits(30_000)]);
    await s.refresh();
    s.markPaused();
    expect(s.paused.value).toBe(true);
    await s.refresh();
    expect(s.credits.value?.balance_mc).toBe(20_000);
    expect(s.error.value).toEqual({ kind: 'Paused' });
    await s.refresh();
    expect(s.paused.value).toBe(false);
    expect(s.error.value).toBeNull();
  });

  describe('cadence', () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    it('refreshes when enabled, and every 5 minutes only while recording', async () => {
      const { state: s, calls, enabled } = state([], false);
      const recording = signal(false);
      const detach = s.attach(recording);
      expect(calls.credits).toBe(0);
      enabled.value = true;
      expect(calls.credits).toBe(1);
      await vi.advanceTimersByTimeAsync(RECORDING_REFRESH_MS);
      expect(calls.credits).toBe(1);
      recording.value = true;
      await vi.advanceTimersByTimeAsync(RECORDING_REFRESH_MS * 2);
      expect(calls.credits).toBe(3);
      recording.value = false;
      await vi.advanceTimersByTimeAsync(RECORDING_REFRESH_MS * 2);
      expect(calls.credits).toBe(3);
      detach();
    });

    it('polls a purchase every 10 s and reports what was added over the baseline', async () => {
      const answers = [async () => credits(5_000), async () => credits(5_000), async () => credits(55_000)];
      const { state: s, services, calls } = state(answers);
      await s.refresh();
      const added = vi.fn();
      const purchase = new CreditPurchase(s, services, added);
      await purchase.start('https://pay.example/checkout/1');
      expect(services.open).toHaveBeenCalledWith('https://pay.example/checkout/1');
      expect(purchase.pending.value).toBe(true);
      await vi.advanceTimersByTimeAsync(PURCHASE_POLL_MS);
      expect(added).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(PURCHASE_POLL_MS);
      expect(added).toHaveBeenCalledWith(50);
      expect(purchase.pending.value).toBe(false);
      await vi.advanceTimersByTimeAsync(PURCHASE_POLL_MS * 3);
      expect(calls.credits).toBe(3);
    });

    it('takes the first balance as the baseline when none was known, and gives up after 30 minutes', async () => {
      const answers = [async () => credits(5_000), async () => credits(55_000)];
      const { state: s, services, calls } = state(answers);
      const added = vi.fn();
      const purchase = new CreditPurchase(s, services, added);
      await purchase.start('https://pay.example/checkout/2');
      await vi.advanceTimersByTimeAsync(PURCHASE_POLL_MS);
      expect(added).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(PURCHASE_POLL_MS);
      expect(added).toHaveBeenCalledWith(50);

      const idle = new CreditPurchase(s, services, added);
      await idle.start('https://pay.example/checkout/3');
      await vi.advanceTimersByTimeAsync(PURCHASE_LIMIT_MS);
      expect(idle.pending.value).toBe(false);
      const count = calls.credits;
      await vi.advanceTimersByTimeAsync(PURCHASE_POLL_MS * 3);
      expect(calls.credits).toBe(count);
    });
  });

  it('opens only https checkout addresses, and stays idle when opening fails', async () => {
    const { state: s, services } = state();
    const purchase = new CreditPurchase(s, services, () => {});
    for (const url of ['http://pay.example/x', 'javascript:alert(1)', 'file:///etc/passwd', 'not a url']) {
      await expect(purchase.start(url)).rejects.toThrow();
    }
    expect(services.open).not.toHaveBeenCalled();
    vi.mocked(services.open).mockRejectedValueOnce(new Error('no browser'));
    await expect(purchase.start('https://pay.example/x')).rejects.toThrow('no browser');
    expect(purchase.pending.value).toBe(false);
  });
});

describe('formats', () => {
  it.each([
    [12.37, '12.3'],
    [5, '5'],
    [150.9, '150'],
    [0.3, '0.3'],
    [-4, '0'],
  ])('%d credits read %s', (value, text) => {
    expect(formatCredits(value)).toBe(text);
  });

  it.each([
    [59, 'under 1 min'],
    [60, '1 min'],
    [7200, '2 h'],
    [3900, '1 h 5 min'],
    [-10, 'under 1 min'],
  ])('%d s read %s', (seconds, text) => {
    expect(formatCreditDuration(seconds)).toBe(text);
  });

  it('writes euros the Irish way in English and the Spanish way in Spanish', async () => {
    expect(formatPrice(9.5, 'en')).toBe('€9.50');
    await setLocale('es');
    try {
      expect(formatPrice(9.5, 'es').replace(/\s/g, ' ')).toBe('9,50 €');
    } finally {
      await setLocale('en');
    }
  });
});
