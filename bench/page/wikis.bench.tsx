// The wikis screens at size: the document list of a big wiki, and a search
// keystroke over many wikis.
//
// Goals (compare the lines of one run):
// - "document list, 5000" takes at most 12 times the mean of "document list, 500".
// - "search keystroke, 1000 wikis": a keystroke re-filters and re-renders the
//   list; rows that stay are memoised and not rebuilt (the workspace's unit
//   test counts them).

import { render } from 'preact';
import { afterAll, bench, describe } from 'vitest';
import { DocumentList } from '../../frontend/src/app/screens/knowledge/AdvancedTools';
import { WikiList } from '../../frontend/src/app/screens/knowledge/WikisWorkspace';
import { filterWikis, normaliseSearch, type RagDocument, type RagProject } from '../../frontend/src/app/screens/knowledge/wikiLogic';

function documents(count: number): RagDocument[] {
  return Array.from({ length: count }, (_, index) => ({
    id: `doc-${index}`,
    name: `Document ${index}.md`,
    status: 'indexed',
    chunkCount: index % 40,
    originalSourcePath: `/home/me/Docs/Document ${index}.md`,
    error: index % 97 === 0 ? 'source exceeds refresh size limit' : null,
  }));
}

const container = document.createElement('div');
document.body.append(container);
const FEW_RUNS = { time: 0, iterations: 8, warmupIterations: 2 };

describe('document list', () => {
  for (const count of [500, 5000]) {
    const list = documents(count);
    // A fresh host each time, dropped whole: only the first render is measured.
    bench(
      `document list, ${count}`,
      () => {
        const host = document.createElement('div');
        document.body.append(host);
        render(<DocumentList documents={list} busy={null} disabled={false} onReindex={() => {}} />, host);
        host.remove();
      },
      FEW_RUNS,
    );
  }
});

describe('search keystroke', () => {
  const wikis: RagProject[] = Array.from({ length: 1000 }, (_, index) => ({
    id: `wiki-${index}`,
    name: `Wiki ${index} ${index % 2 === 0 ? 'sales' : 'legal'}`,
    color: '#38bdf8',
    prompt: '',
    documentCount: index,
    chunkCount: index * 3,
  }));
  const onSelect = () => {};
  const queries = ['', 's', 'sa', 'sal', 'sale', 'sales'];
  let step = 0;
  bench(
    'search keystroke, 1000 wikis',
    () => {
      step = (step + 1) % queries.length;
      const visible = filterWikis(wikis, normaliseSearch(queries[step]!));
      render(<WikiList wikis={visible} selectedId="wiki-0" onSelect={onSelect} />, container);
    },
    {
      ...FEW_RUNS,
      setup: () => {
        render(<WikiList wikis={wikis} selectedId="wiki-0" onSelect={onSelect} />, container);
      },
    },
  );

  afterAll(() => {
    render(null, container);
  });
});
