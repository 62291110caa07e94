import { describe, expect, it } from 'vitest';
import { knowledgeStore } from './knowledge';

describe('knowledge store', () => {
  it('ignores an old refresh, clears deleted wikis but keeps the running one while recording', () => {
    knowledgeStore.applyProjects([
      { id: 'p1', name: 'Sales' },
      { id: 'p2', name: 'Support' },
    ]);
    knowledgeStore.selectedProjectId.value = 'p1';
    knowledgeStore.activeProjectId.value = 'p1';
    const older = knowledgeStore.beginRefresh();
    const newer = knowledgeStore.beginRefresh();
    knowledgeStore.applyProjects([], older, true);
    expect(knowledgeStore.projects.value).toHaveLength(2);
    knowledgeStore.applyProjects([{ id: 'p2', name: 'Support' }], newer, true);
    expect([knowledgeStore.selectedProjectId.value, knowledgeStore.activeProjectId.value]).toEqual([null, 'p1']);
    knowledgeStore.applyProjects([{ id: 'p2', name: 'Support' }], undefined, false);
    expect(knowledgeStore.activeProjectId.value).toBeNull();
  });
});
