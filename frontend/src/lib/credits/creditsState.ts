// The account's cloud credits as the main window knows them, and the purchase
// of a pack.
//
// Guarantees:
// - Disabled (no cloud service in use), nothing calls the back end.
// - Every refresh takes a sequence number; only the newest request's answer
//   counts, so a slow answer never undoes `markExhausted` or a newer answer.
// - Timers (the 5-minute refresh while recording, the 10 s purchase poll and
//   its 30-minute limit) stop as soon as their condition ends.
// - Only https:// checkout addresses go to the system opener.

import { computed, effect, signal, type ReadonlySignal } from '@preact/signals';
import type { CloudError, CreditPack, Credits } from '../api/cloud';
import { t } from '../i18n';

export type CreditLevel = 'ok' | 'low' | 'exhausted';

/** The cloud credits as the main window follows them. */
export interface CreditsView {
  credits: Credits | null;
  level: CreditLevel;
  error: CloudError | null;
  paused: boolean;
}

export interface CreditsServices {
  credits(): Promise<Credits>;
  packs(): Promise<CreditPack[]>;
  /** The system opener; rejects when the address could not be opened. */
  open(url: string): Promise<void>;
}

export const RECORDING_REFRESH_MS = 300_000;
export const PURCHASE_POLL_MS = 10_000;
export const PURCHASE_LIMIT_MS = 1_800_000;
const LOW_CREDITS = 10;
const DEFAULT_RATES = { live: 14, live_multi: 16, file: 6, file_multi: 8 };

export function creditLevel(credits: Credits | null): CreditLevel {
  if (!credits) return 'ok';
  if (credits.balance_mc <= 0) return 'exhausted';
  if (credits.balance_credits < LOW_CREDITS) return 'low';
  return 'ok';
}

/** Only a secure web page may be opened as a checkout. */
export function isCheckoutUrl(url: string): boolean {
  try {
    return new URL(url).protocol === 'https:';
  } catch {
    return false;
  }
}

function cloudError(error: unknown): CloudError {
  const kind = (error as Partial<CloudError> | null)?.kind;
  return typeof kind === 'string' ? (error as CloudError) : { kind: 'Server' };
}

export class CloudCreditsState {
  private readonly creditsSignal = signal<Credits | null>(null);
  private readonly errorSignal = signal<CloudError | null>(null);
  private readonly pausedMark = signal(false);
  private sequence = 0;
  private disposed = false;

  readonly credits: ReadonlySignal<Credits | null> = this.creditsSignal;
  readonly error: ReadonlySignal<CloudError | null> = this.errorSignal;
  readonly level = computed(() => creditLevel(this.creditsSignal.value));
  readonly paused = computed(
    () => this.creditsSignal.value?.cloud_paused === true || this.pausedMark.value || this.errorSignal.value?.kind === 'Paused',
  );

  constructor(
    private readonly services: CreditsServices,
    /** The transcription provider is "cloud", or the copilot's provider or decider is Sonvale Cloud. */
    readonly enabled: ReadonlySignal<boolean>,
  ) {}

  async refresh(): Promise<void> {
    if (!this.enabled.peek() || this.disposed) return;
    const sequence = ++this.sequence;
    try {
      const credits = await this.services.credits();
      if (sequence !== this.sequence || this.disposed) return;
      this.creditsSignal.value = credits;
      this.errorSignal.value = null;
      this.pausedMark.value = false;
    } catch (error) {
      if (sequence !== this.sequence || this.disposed) return;
      this.errorSignal.value = cloudError(error);
    }
  }

  /** Drops the balance and its error: they were read for another account's token. */
  forget(): void {
    this.sequence += 1;
    this.creditsSignal.value = null;
    this.errorSignal.value = null;
    this.pausedMark.value = false;
  }

  markExhausted(): void {
    this.sequence += 1;
    const previous = this.creditsSignal.peek();
    this.creditsSignal.value = {
      ...(previous ?? { cloud_paused: false, orv_mc_per_call: 0 }),
      rates_mc_per_sec: previous?.rates_mc_per_sec ?? { ...DEFAULT_RATES },
      balance_mc: 0,
      balance_credits: 0,
      estimate: { live_seconds: 0, file_seconds: 0 },
    };
  }

  markPaused(): void {
    this.pausedMark.value = true;
  }

  /**
   * Refreshes once whenever the state becomes enabled, and every 5 minutes
   * while enabled and `recording` is true. Returns the way to stop.
   */
  attach(recording: ReadonlySignal<boolean>): () => void {
    let timer: ReturnType<typeof setInterval> | null = null;
    const stopEnabled = effect(() => {
      if (this.enabled.value) void this.refresh();
    });
    const stopTimer = effect(() => {
      const run = this.enabled.value && recording.value;
      if (run && timer === null) timer = setInterval(() => void this.refresh(), RECORDING_REFRESH_MS);
      if (!run && timer !== null) {
        clearInterval(timer);
        timer = null;
      }
    });
    return () => {
      stopEnabled();
      stopTimer();
      if (timer !== null) clearInterval(timer);
    };
  }

  dispose(): void {
    this.disposed = true;
  }
}

/**
 * A pack bought in the browser: the balance is polled until it rises above
 * the one seen when the checkout opened, or for at most 30 minutes.
 */
export class CreditPurchase {
  private readonly pendingSignal = signal(false);
  private baseline: number | null = null;
  private poll: ReturnType<typeof setInterval> | null = null;
  private limit: ReturnType<typeof setTimeout> | null = null;
  private stopWatch: (() => void) | null = null;

  readonly pending: ReadonlySignal<boolean> = this.pendingSignal;

  constructor(
    private readonly state: CloudCreditsState,
    private readonly services: Pick<CreditsServices, 'open'>,
    /** Receives the credits added. */
    private readonly onAdded: (credits: number) => void,
  ) {}

  /** Rejects (and stays idle) when the address is not a checkout page or could not be opened. */
  async start(checkoutUrl: string): Promise<void> {
    if (!isCheckoutUrl(checkoutUrl)) throw new Error('not an https checkout address');
    this.stop();
    this.baseline = this.state.credits.peek()?.balance_mc ?? null;
    this.pendingSignal.value = true;
    try {
      await this.services.open(checkoutUrl);
    } catch (error) {
      this.stop();
      throw error;
    }
    if (!this.pendingSignal.peek()) return;
    this.poll = setInterval(() => void this.state.refresh(), PURCHASE_POLL_MS);
    this.limit = setTimeout(() => this.stop(), PURCHASE_LIMIT_MS);
    this.stopWatch = effect(() => {
      const balance = this.state.credits.value?.balance_mc;
      if (balance === undefined || !this.pendingSignal.peek()) return;
      if (this.baseline === null) {
        this.baseline = balance;
      } else if (balance > this.baseline) {
        const added = (balance - this.baseline) / 1000;
        this.stop();
        this.onAdded(added);
      }
    });
  }

  /** A focus of the window while waiting: look at the balance now. */
  onFocus(): void {
    if (this.pendingSignal.peek()) void this.state.refresh();
  }

  stop(): void {
    this.pendingSignal.value = false;
    if (this.poll !== null) clearInterval(this.poll);
    if (this.limit !== null) clearTimeout(this.limit);
    this.poll = null;
    this.limit = null;
    this.stopWatch?.();
    this.stopWatch = null;
  }
}

