// The first-run setup's test call: a real recording with live captions and
// Tavrel, counted down from 20 s, judged on whether words were heard and
// whether Tavrel answered, and always discarded.
//
// Guarantees:
// - A test recording is never saved: while the test holds the recording, a
//   stop from any control (dock, tray, global shortcut) ends the test
//   instead, and the end discards the recording.
// - A discard asked for while the recording is still starting happens as
//   soon as it has started.
// - The test ends once; the outcome is taken at that moment.

import { batch, signal, type ReadonlySignal } from '@preact/signals';

export const TEST_SECONDS = 20;
/** Seconds left when a suggestion is forced if Tavrel has shown none. */
export const FORCE_AT = 6;
/** How far past zero the test waits for Tavrel's first card. */
export const GRACE_SECONDS = 12;

export type OnboardingPhase = 'none' | 'wizard' | 'test' | 'result';

export interface TestOutcome {
  words: number;
  suggestions: number;
  tavrelOn: boolean;
  startFailed: boolean;
}

/** What the test needs of the main window. */
export interface TestCallHost {
  /** The normal start of a recording; true when the capture runs. */
  startRecording(): Promise<boolean>;
  /** Discards the running recording without the usual notice. */
  discardRecording(): Promise<void>;
  isRecording(): boolean;
  /** While set, a stop from any control calls it instead of saving. */
  setStopOverride(override: (() => void) | null): void;
  tavrelOn(): boolean;
  /** Cards of the copilot loop so far (an error card counts). */
  cardCount(): number;
  /** Forces a suggestion now. */
  triggerNow(): void;
  /** Words heard in the test's transcript. */
  words(): number;
  setInterval?: (callback: () => void, ms: number) => unknown;
  clearInterval?: (handle: unknown) => void;
}

export class TestCall {
  private readonly phaseSignal = signal<OnboardingPhase>('none');
  private readonly secondsSignal = signal(TEST_SECONDS);
  private readonly startingSignal = signal(false);
  private readonly outcomeSignal = signal<TestOutcome | null>(null);
  private readonly demoSignal = signal(false);

  readonly phase: ReadonlySignal<OnboardingPhase> = this.phaseSignal;
  readonly secondsLeft: ReadonlySignal<number> = this.secondsSignal;
  readonly starting: ReadonlySignal<boolean> = this.startingSignal;
  readonly outcome: ReadonlySignal<TestOutcome | null> = this.outcomeSignal;
  /** The wiki of the test is the demo one (the phrase to read follows it). */
  readonly demoWiki: ReadonlySignal<boolean> = this.demoSignal;

  private active = false;
  private ended = false;
  private startInProgress = false;
  private discardPending = false;
  private startFailed = false;
  private timer: unknown = null;

  constructor(private readonly host: TestCallHost) {}

  openWizard(): void {
    this.phaseSignal.value = 'wizard';
  }

  /** Starts a test call; ignored while a start is under way or a recording runs. */
  async start(options: { demoWiki?: boolean } = {}): Promise<void> {
    if (this.startInProgress || this.host.isRecording()) return;
    batch(() => {
      this.active = true;
      this.ended = false;
      this.discardPending = false;
      this.startFailed = false;
      this.outcomeSignal.value = null;
      this.secondsSignal.value = TEST_SECONDS;
      this.startingSignal.value = true;
      if (options.demoWiki !== undefined) this.demoSignal.value = options.demoWiki;
      this.phaseSignal.value = 'test';
    });
    this.startInProgress = true;
    this.host.setStopOverride(() => this.end());
    let started = false;
    try {
      started = await this.host.startRecording();
    } catch (error) {
      console.warn('[onboarding] the test call could not start:', error);
    }
    this.startInProgress = false;
    if (!started) {
      this.startFailed = true;
      this.end();
      return;
    }
    if (this.discardPending) {
      this.discardPending = false;
      this.discard();
      return;
    }
    this.startingSignal.value = false;
    this.timer = (this.host.setInterval ?? setInterval)(() => this.tick(), 1000);
  }

  /** Ends the test (the stop button, or any other stop): outcome, result, discard. */
  end(): void {
    if (this.ended) return;
    this.ended = true;
    this.stopCountdown();
    batch(() => {
      this.outcomeSignal.value = {
        words: this.host.words(),
        suggestions: this.host.cardCount(),
        tavrelOn: this.host.tavrelOn(),
        startFailed: this.startFailed,
      };
      this.startingSignal.value = false;
      this.phaseSignal.value = 'result';
    });
    this.discard();
  }

  /** Leaves the onboarding's test phases ("Finish", "Skip test", a settings link). */
  close(): void {
    this.ended = true;
    this.stopCountdown();
    batch(() => {
      this.phaseSignal.value = 'none';
      this.outcomeSignal.value = null;
      this.startingSignal.value = false;
    });
    this.discard();
  }

  /** Re-checks the rules after the copilot's cards changed. */
  check(): void {
    if (this.phaseSignal.peek() !== 'test' || this.startingSignal.peek() || this.ended) return;
    const seconds = this.secondsSignal.peek();
    const tavrelNeeded = this.host.tavrelOn() && this.host.cardCount() === 0;
    if (seconds === FORCE_AT && tavrelNeeded) this.host.triggerNow();
    if (seconds <= 0 && (!tavrelNeeded || seconds <= -GRACE_SECONDS)) this.end();
  }

  private tick(): void {
    if (this.phaseSignal.peek() !== 'test' || this.startingSignal.peek()) return;
    this.secondsSignal.value -= 1;
    this.check();
  }

  private stopCountdown(): void {
    if (this.timer !== null) (this.host.clearInterval ?? clearInterval)(this.timer as ReturnType<typeof setInterval>);
    this.timer = null;
  }

  private discard(): void {
    if (this.active && this.host.isRecording()) {
      this.release();
      this.host.discardRecording().catch((error: unknown) => console.warn('[onboarding] could not discard the test:', error));
    } else if (this.active && this.startInProgress) {
      this.discardPending = true;
    } else {
      this.release();
    }
  }

  private release(): void {
    if (!this.active) return;
    this.active = false;
    this.host.setStopOverride(null);
  }
}
