import { describe, expect, it, vi } from 'vitest';
import type { LinkedFolder } from '../../../lib/knowledge/folderWatch';
import { LinkedFolderWatch, type FolderWatchBackend } from './folderWatch';

interface Deferred {
  projectId: string;
  resolve: (value: LinkedFolder[]) => void;
  reject: (error: unknown) => void;
}

function fakeBackend() {
  const calls: Deferred[] = [];
  const listeners = new Set<(payload: { projectId: string }) => void>();
  const unsubscribed = vi.fn();
  const backend: FolderWatchBackend = {
    list: (projectId) =>
      new Promise((resolve, reject) => {
        calls.push({ projectId, resolve, reject });
      }),
    subscribe: async (callback) => {
      listeners.add(callback);
      return () => {
        listeners.delete(callback);
        unsubscribed();
      };
    },
  };
  const emit = (projectId: string) => {
    for (const listener of [...listeners]) listener({ projectId });
  };
  return { backend, calls, emit, unsubscribed, listeners };
}

const folder = (id: string) => ({ id, path: `/${id}`, status: 'watching', documentCount: 1, errorCount: 0 });
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('linked-folder watch', () => {
  it('drops the late answer of an earlier project', async () => {
    const fake = fakeBackend();
    const watch = new LinkedFolderWatch(fake.backend);
    watch.setProject('a');
    watch.setProject('b');
    fake.calls[1]!.resolve([folder('b1')]);
    fake.calls[0]!.resolve([folder('a1')]);
    fake.calls[0]!.reject('late failure');
    await flush();
    expect(watch.folders.value.map((entry) => entry.id)).toEqual(['b1']);
    expect(watch.error.value).toBeNull();
  });

  it('drops an older request of the same project', async () => {
    const fake = fakeBackend();
    const watch = new LinkedFolderWatch(fake.backend);
    watch.setProject('a');
    await flush();
    const reload = watch.reload();
    fake.calls[1]!.resolve([folder('new')]);
    await reload;
    fake.calls[0]!.resolve([folder('old')]);
    await flush();
    expect(watch.folders.value.map((entry) => entry.id)).toEqual(['new']);
  });

  it('reloads only for its own project and stops listening when it leaves', async () => {
    const fake = fakeBackend();
    const watch = new LinkedFolderWatch(fake.backend);
    watch.setProject('a');
    await flush();
    fake.emit('other');
    expect(fake.calls).toHaveLength(1);
    fake.emit('a');
    expect(fake.calls).toHaveLength(2);
    expect(fake.calls[1]!.projectId).toBe('a');

    watch.setProject(null);
    expect(fake.unsubscribed).toHaveBeenCalledTimes(1);
    expect(watch.folders.value).toEqual([]);
    fake.emit('a');
    expect(fake.calls).toHaveLength(2);
  });

  it('shows a failure as its text and clears it with the next answer', async () => {
    const fake = fakeBackend();
    const watch = new LinkedFolderWatch(fake.backend);
    watch.setProject('a');
    fake.calls[0]!.reject('database is locked');
    await flush();
    expect(watch.error.value).toBe('database is locked');
    const reload = watch.reload();
    fake.calls[1]!.resolve([]);
    await reload;
    expect(watch.error.value).toBeNull();
  });

  it('reports a failed subscription', async () => {
    const watch = new LinkedFolderWatch({
      list: async () => [],
      subscribe: () => Promise.reject('bridge closed'),
    });
    watch.setProject('a');
    await flush();
    expect(watch.error.value).toBe('bridge closed');
  });
});
