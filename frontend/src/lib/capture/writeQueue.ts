// Strictly sequential delivery of PCM blocks to the recording session: one
// write on the wire at a time, in order, never retried. The bound keeps a
// stalled back end from growing the page's memory: once 32 blocks wait (the
// write in flight counts), the queue fails instead of dropping audio silently.

import { toError } from '../errors';

export type BlockWriter = (block: Uint8Array) => Promise<void>;

export interface AudioWriteQueueOptions {
  write: BlockWriter;
  capacity: number;
  /** Called once, with the first failure. */
  onFailure?: (error: Error) => void;
}

export class AudioWriteQueue {
  private readonly items: Uint8Array[] = [];
  private writing = false;
  private accepting = true;
  private discardPending = false;
  private failure: Error | null = null;
  private drainWaiters: Array<() => void> = [];
  private readonly write: BlockWriter;
  readonly capacity: number;
  private readonly onFailure: ((error: Error) => void) | undefined;

  constructor(options: AudioWriteQueueOptions) {
    this.write = options.write;
    this.capacity = options.capacity;
    this.onFailure = options.onFailure;
  }

  get pendingCount(): number {
    return this.items.length + (this.writing ? 1 : 0);
  }

  get error(): Error | null {
    return this.failure;
  }

  /** True when the block was taken; a refused block is dropped without a word. */
  enqueue(block: Uint8Array): boolean {
    if (!this.accepting) return false;
    if (this.pendingCount >= this.capacity) {
      // What is held still gets written: the file keeps everything up to here.
      this.fail(new Error(`Audio write queue overflow (capacity ${this.capacity})`), false);
      return false;
    }
    this.items.push(block);
    void this.pump();
    return true;
  }

  stopAccepting(): void {
    this.accepting = false;
  }

  /** Stops accepting and resolves once every accepted block was written or thrown away. */
  drain(): Promise<void> {
    this.accepting = false;
    if (this.pendingCount === 0) return Promise.resolve();
    return new Promise((resolve) => this.drainWaiters.push(resolve));
  }

  fail(error: Error, discard: boolean): void {
    // A failed write stops the writing even after an earlier failure (an
    // overflow still writes what it held): a block written after a lost one
    // would close the gap in the file and shift the audio after it.
    if (discard) {
      this.discardPending = true;
      this.items.length = 0;
    }
    if (this.failure) {
      this.releaseDrainWaiters();
      return;
    }
    this.failure = error;
    this.accepting = false;
    try {
      this.onFailure?.(error);
    } finally {
      this.releaseDrainWaiters();
      if (!this.writing && this.items.length > 0 && !this.discardPending) void this.pump();
    }
  }

  private async pump(): Promise<void> {
    if (this.writing) return;
    this.writing = true;
    try {
      while (this.items.length > 0 && !this.discardPending) {
        const block = this.items.shift() as Uint8Array;
        try {
          await this.write(block);
        } catch (error) {
          this.fail(toError(error), true);
        }
      }
    } finally {
      this.writing = false;
      this.releaseDrainWaiters();
      if (this.items.length > 0 && !this.discardPending) void this.pump();
    }
  }

  private releaseDrainWaiters(): void {
    if (this.pendingCount !== 0) return;
    const waiters = this.drainWaiters;
    this.drainWaiters = [];
    for (const resolve of waiters) resolve();
  }
}
