// The main window lists the recordings once: the setup's opening rule takes
// its count from the library's own first load.
import { signal } from '@preact/signals';
import { afterEach, describe, expect, it, vi } from 'vitest';

let restore: (() => void) | null = null;
afterEach(() => {
  restore?.();
  restore = null;
});

const recording = { title: 't', date: '2025-03-04T09:00:00Z', duration: 1, filePath: '/a.wav', transcription: null, size: 1 };

describe('library store', () => {
  it.each([
    ['an answer', { ok: [{ ...recording, id: 'a' }, { ...recording, id: 'b' }] }, 2],
    ['a failure', { err: 'disk gone' }, 0],
  ])('counts the recordings once the one listing has ended with %s', async (_, reply, count) => {
    // The store is the window's single one: a fresh module per case.
    vi.resetModules();
    const { installPageBridge: install } = await import('../../test/fakeBridge');
    const { libraryStore } = await import('./library');
    const held: number[] = [];
    const test = install(({ id, cmd }) => {
      if (cmd !== 'load_recordings') return { ok: [] };
      held.push(id);
      return undefined;
    });
    restore = test.restore;

    libraryStore.mount({ recordFolder: signal(null), recordingActive: signal(false) });
    libraryStore.mount({ recordFolder: signal(null), recordingActive: signal(false) });
    await Promise.resolve();
    expect(libraryStore.recordingCount.value).toBeNull();
    expect(held).toHaveLength(1);

    test.socket().receive({ id: held[0], ...reply });
    await vi.waitFor(() => expect(libraryStore.recordingCount.value).toBe(count));
  });
});
