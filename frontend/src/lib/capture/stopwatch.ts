// The recording's duration: wall time minus the paused spans, on a monotonic
// clock so that a changed system time cannot bend it.

export type Clock = () => number;

export const monotonicClock: Clock =
  typeof performance !== 'undefined' && typeof performance.now === 'function'
    ? () => performance.now()
    : () => Date.now();

export class CaptureStopwatch {
  private accumulatedMs = 0;
  private segmentStartedAt: number | null = null;

  constructor(private readonly now: Clock = monotonicClock) {}

  start(): void {
    this.accumulatedMs = 0;
    this.segmentStartedAt = this.now();
  }

  pause(): void {
    if (this.segmentStartedAt === null) return;
    this.accumulatedMs += this.now() - this.segmentStartedAt;
    this.segmentStartedAt = null;
  }

  resume(): void {
    if (this.segmentStartedAt !== null) return;
    this.segmentStartedAt = this.now();
  }

  elapsedSeconds(): number {
    const running = this.segmentStartedAt === null ? 0 : this.now() - this.segmentStartedAt;
    return (this.accumulatedMs + running) / 1000;
  }
}
