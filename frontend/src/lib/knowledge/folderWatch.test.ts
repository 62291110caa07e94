import { describe, expect, it } from 'vitest';
import { deferred } from '../../test/liveFakes';
import { folderHealth, folderStatusKey, LinkedFolderWatch, type LinkedFolder } from './folderWatch';

const folder = (status: string, extra: Partial<LinkedFolder> = {}): LinkedFolder => ({
  id: 'f',
  path: '/docs',
  status,
  lastSyncedAt: null,
  lastError: null,
  documentCount: 1,
  errorCount: 0,
  ...extra,
});

describe('folder health and status words', () => {
  it.each([
    [folder('watching'), 'healthy', 'rag.folder.upToDate'],
    [folder('watching', { errorCount: 1 }), 'attention', 'rag.folder.attention'],
    [folder('watching', { lastError: 'unreadable' }), 'attention', 'rag.folder.attention'],
    [folder('indexing'), 'syncing', 'rag.folder.updating'],
    [folder('unavailable'), 'attention', 'rag.folder.unavailable'],
    [folder('error'), 'attention', 'rag.folder.attention'],
    [folder('paused'), 'unknown', 'rag.folder.unknown'],
    [folder('paused', { errorCount: 2 }), 'attention', 'rag.folder.attention'],
  ])('%j', (value, health, key) => {
    expect(folderHealth(value)).toBe(health);
    expect(folderStatusKey(value)).toBe(key);
  });
});

describe('LinkedFolderWatch', () => {
  it('reloads on its own project\'s event only, and drops answers for an earlier project or request', async () => {
    const answers: Array<{ projectId: string; answer: ReturnType<typeof deferred<LinkedFolder[]>> }> = [];
    let emit: (payload: { projectId: string }) => void = () => {};
    let unsubscribed = 0;
    const watch = new LinkedFolderWatch({
      list: (projectId) => {
        const answer = deferred<LinkedFolder[]>();
        answers.push({ projectId, answer });
        return answer.promise;
      },
      subscribe: async (callback) => {
        emit = callback;
        return () => (unsubscribed += 1);
      },
    });
    const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

    watch.setProject('a');
    await settle();
    watch.setProject('b');
    await settle();
    expect(unsubscribed).toBe(1);
    answers[0]?.answer.resolve([folder('watching', { id: 'from-a' })]);
    await settle();
    expect(watch.folders.value).toEqual([]);

    emit({ projectId: 'a' });
    expect(answers).toHaveLength(2);
    emit({ projectId: 'b' });
    expect(answers.map((a) => a.projectId)).toEqual(['a', 'b', 'b']);
    // The newer request wins even when the older answers last.
    answers[2]?.answer.resolve([folder('indexing', { id: 'new' })]);
    await settle();
    answers[1]?.answer.resolve([folder('watching', { id: 'old' })]);
    await settle();
    expect(watch.folders.value.map((f) => f.id)).toEqual(['new']);

    watch.dispose();
    expect(unsubscribed).toBe(2);
  });

  it('shows a failed load or subscription as its text', async () => {
    const watch = new LinkedFolderWatch({
      list: async () => Promise.reject(new Error('database is locked')),
      subscribe: async () => Promise.reject('no events'),
    });
    watch.setProject('a');
    await new Promise<void>((resolve) => setTimeout(resolve, 0));
    expect(['database is locked', 'no events']).toContain(watch.error.value);
  });
});
