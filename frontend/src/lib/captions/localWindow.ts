// Live captions on this computer. The engine transcribes whole stretches of
// audio, so the live audio is cut into overlapping windows of at most 30 s,
// each sent as a raw 16 kHz body; segments that end close to a window's end
// wait for the next window, and words repeated across the seam are dropped.
//
// Guarantees:
// - At most one pass runs at a time, so window calls never overlap and texts
//   arrive in time order; audio pushed meanwhile is picked up by that pass.
// - A failed window call is terminal: it is reported once and every later
//   block is ignored. The recording never depends on this transcriber.
// - The audio held is what the next window can need (from 1 s before the
//   committed point), and never more than 600 s behind the newest sample:
//   older audio is skipped. Skips made while a window call runs are reported
//   together as one range when the pass goes on, not once per block.

import type { Segment } from '../api/localStt';
import { PcmDownsampler } from './downsampler';

export const RATE = 16_000;
const WINDOW_INTERVAL = 5 * RATE;
const FINAL_MINIMUM = 1 * RATE;
const BACK_OVERLAP = 1 * RATE;
const WINDOW_LENGTH = 30 * RATE;
const COMMIT_MARGIN_SECONDS = 1.5;
const SILENCE_RMS = 0.002;
const LAGGING = 20 * RATE;
const BACKLOG_LIMIT = 600 * RATE;
const SEAM_MIN = 2;
const SEAM_MAX = 12;

export interface LocalText {
  text: string;
  /** Seconds from the first sample the transcriber received. */
  start: number;
  end: number;
}

export interface LocalWindowOptions {
  language: string;
  /** The raw-body call: 16 kHz samples in, segments (seconds from the window's start) out. */
  transcribe: (samples: Int16Array, language: string) => Promise<Segment[]>;
  onText: (text: LocalText) => void;
  onError: (error: unknown) => void;
  onLagging: () => void;
  onSkipped: (range: { start: number; end: number }) => void;
}

const normalizeWord = (word: string) => word.toLowerCase().replace(/[^\p{L}\p{N}]/gu, '');
const words = (text: string) => text.split(/\s+/).filter((word) => word !== '');

/** `next` without the words that repeat the end of `previous` (2 to 12 of them, case and punctuation ignored). */
export function trimSeam(previous: string, next: string): string {
  const before = words(previous).map(normalizeWord);
  const after = words(next);
  const normalized = after.map(normalizeWord);
  for (let n = Math.min(SEAM_MAX, before.length, after.length); n >= SEAM_MIN; n -= 1) {
    let same = true;
    for (let i = 0; i < n && same; i += 1) same = before[before.length - n + i] === normalized[i];
    if (same) return after.slice(n).join(' ');
  }
  return after.join(' ');
}

/** Empty, or wholly in square or round brackets ("[MUSIC]", "(applause)"). */
export function isNoise(text: string): boolean {
  const trimmed = text.trim();
  return trimmed === '' || /^\[.*\]$/s.test(trimmed) || /^\(.*\)$/s.test(trimmed);
}

export interface CommitSelection {
  kept: Segment[];
  /** Seconds up to which the window's text is settled. */
  committedEnd: number;
}

/**
 * Which segments of a window are final. Segments ending within the margin of
 * the window's end (unless the selection is final) and all after them wait
 * for the next window; segments mostly before the committed time, and noise,
 * are dropped but still move the committed end.
 */
export function selectCommit(
  segments: readonly Segment[],
  windowEnd: number,
  committed: number,
  final: boolean,
): CommitSelection {
  const limit = final ? Infinity : windowEnd - COMMIT_MARGIN_SECONDS;
  if (segments.length === 0) return { kept: [], committedEnd: Math.max(committed, Math.min(limit, windowEnd)) };
  let committedEnd = committed;
  const kept: Segment[] = [];
  for (const segment of segments) {
    if (segment.end > limit) break;
    committedEnd = Math.max(committedEnd, segment.end);
    if ((segment.start + segment.end) / 2 < committed || isNoise(segment.text)) continue;
    kept.push({ ...segment, text: segment.text.trim() });
  }
  return { kept, committedEnd };
}

function rms(samples: Int16Array): number {
  if (samples.length === 0) return 0;
  let sum = 0;
  for (const sample of samples) {
    const x = sample / 32768;
    sum += x * x;
  }
  return Math.sqrt(sum / samples.length);
}

export class LocalWindowTranscriber {
  private chunks: Int16Array[] = [];
  private base = 0;
  private total = 0;
  private committed = 0;
  private lastEnd = 0;
  private lastText = '';
  private busy: Promise<void> | null = null;
  /** Cleared the moment a pass finds nothing more to do, so the next push starts one at once. */
  private running = false;
  private failed = false;
  private lagged = false;
  private stopping = false;
  /** Audio skipped since the last report: reported as one range, not once per block. */
  private skipped: { start: number; end: number } | null = null;
  private readonly downsampler = new PcmDownsampler();

  constructor(private readonly options: LocalWindowOptions) {}

  push(block: ArrayBuffer): void {
    if (this.failed || this.stopping) return;
    const samples = this.downsampler.push(block);
    if (samples.length === 0) return;
    this.chunks.push(samples);
    this.total += samples.length;
    this.applyBacklogLimit();
    if (!this.running) void this.runPass(false);
  }

  /** Finishes the running pass, transcribes what remains, and resolves once the last text was delivered. */
  async stop(): Promise<void> {
    this.stopping = true;
    while (this.busy) await this.busy;
    await this.runPass(true);
  }

  private runPass(final: boolean): Promise<void> {
    const pass = this.pass(final).finally(() => {
      if (this.busy === pass) this.busy = null;
    });
    this.busy = pass;
    return pass;
  }

  private applyBacklogLimit(): void {
    const limit = this.total - BACKLOG_LIMIT;
    if (limit <= this.committed) return;
    if (this.skipped) this.skipped.end = limit;
    else this.skipped = { start: this.committed, end: limit };
    this.committed = limit;
    this.lastEnd = Math.max(this.lastEnd, limit);
    this.trim();
  }

  private reportSkipped(): void {
    const skipped = this.skipped;
    if (!skipped) return;
    this.skipped = null;
    this.options.onSkipped({ start: skipped.start / RATE, end: skipped.end / RATE });
  }

  private chooseWindow(final: boolean): { start: number; end: number } | null {
    if (final ? this.total - this.committed < FINAL_MINIMUM : this.total - this.lastEnd < WINDOW_INTERVAL) return null;
    const start = Math.max(0, this.committed - BACK_OVERLAP);
    return { start, end: Math.min(this.total, start + WINDOW_LENGTH) };
  }

  private async pass(final: boolean): Promise<void> {
    // The flag drops in the `finally` the moment no window is due (with no
    // await in between), so a push right after starts the next pass itself.
    this.running = true;
    try {
      while (!this.failed) {
        this.reportSkipped();
        if (!this.lagged && this.total - this.committed > LAGGING) {
          this.lagged = true;
          this.options.onLagging();
        }
        const window = this.chooseWindow(final);
        if (!window) return;
        this.lastEnd = window.end;
        const from = Math.max(window.start, this.base);
        const offset = from / RATE;
        let segments: Segment[] = [];
        if (rms(this.slice(Math.max(this.committed, this.base), window.end)) >= SILENCE_RMS) {
          try {
            const answer = await this.options.transcribe(this.slice(from, window.end), this.options.language);
            segments = answer.map((s) => ({ start: s.start + offset, end: s.end + offset, text: s.text }));
          } catch (error) {
            this.failed = true;
            this.options.onError(error);
            return;
          }
        }
        const full = window.end - window.start === WINDOW_LENGTH;
        const selection = selectCommit(segments, window.end / RATE, this.committed / RATE, final || full);
        for (const segment of selection.kept) {
          const text = trimSeam(this.lastText, segment.text);
          if (text === '') continue;
          this.lastText = segment.text;
          this.options.onText({ text, start: segment.start, end: segment.end });
        }
        this.committed = final
          ? window.end
          : Math.max(this.committed, Math.min(window.end, Math.round(selection.committedEnd * RATE)));
        this.trim();
      }
    } finally {
      this.running = false;
    }
  }

  /** Drops whole blocks that end before 1 s ahead of the committed point. */
  private trim(): void {
    const keepFrom = Math.max(0, this.committed - BACK_OVERLAP);
    while (this.chunks.length > 1 && this.base + (this.chunks[0] as Int16Array).length <= keepFrom) {
      this.base += (this.chunks.shift() as Int16Array).length;
    }
  }

  /** The held samples from `from` to `to` (positions at 16 kHz). */
  private slice(from: number, to: number): Int16Array {
    const out = new Int16Array(Math.max(0, to - from));
    let position = this.base;
    for (const chunk of this.chunks) {
      const end = position + chunk.length;
      if (end > from && position < to) {
        const a = Math.max(from, position);
        const b = Math.min(to, end);
        out.set(chunk.subarray(a - position, b - position), a - from);
      }
      position = end;
      if (position >= to) break;
    }
    return out;
  }
}
