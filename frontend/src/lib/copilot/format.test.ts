import { describe, expect, it } from 'vitest';
import {
  clockText,
  documentTitle,
  fileCount,
  groupSources,
  parseAnswer,
  parseInline,
  previewText,
  resolveCitation,
  type Block,
  type Inline,
} from './format';
import type { RagSearchResult } from './types';

/** A compact view of inline nodes: text as it stands, marks as tags. */
function show(nodes: Inline[]): string {
  return nodes
    .map((node) => {
      switch (node.type) {
        case 'text':
          return node.text;
        case 'bold':
          return `<b>${show(node.children)}</b>`;
        case 'italic':
          return `<i>${show(node.children)}</i>`;
        case 'code':
          return `<code>${node.text}</code>`;
        case 'citation':
          return `<cite ${node.name}#${node.chunk}>`;
      }
    })
    .join('');
}

function showBlocks(blocks: Block[]): string[] {
  return blocks.map((block) => {
    if (block.type === 'heading') return `h${block.level}:${show(block.content)}`;
    if (block.type === 'list') return `${block.ordered ? 'ol' : 'ul'}:${block.items.map(show).join('|')}`;
    return `p:${block.lines.map(show).join(' ')}`;
  });
}

describe('answer blocks', () => {
  it.each([
    ['a "•" line splits into items', '• one • two • three', ['ul:one|two|three']],
    ['"1)" then "2." make one numbered list', '1) first\n2. second', ['ol:first|second']],
    ['bullets of different markers join, a blank line separates', '- a\n* b\n\n+ c', ['ul:a|b', 'ul:c']],
    ['a list and a numbered list stay apart', '- a\n1. b', ['ul:a', 'ol:b']],
    ['heading with closing hashes', '## Prices ##\ntext', ['h2:Prices', 'p:text']],
    ['seven hashes are text', '####### no', ['p:####### no']],
    ['a lone "## " mid-stream is paragraph text', 'Intro line\n## ', ['p:Intro line', 'p:##']],
    ['the heading arrives', 'Intro line\n## Next steps', ['p:Intro line', 'h2:Next steps']],
    ['paragraph lines join until a list or heading', 'one\n  two  \n- item\nthree\n# Head', ['p:one two', 'ul:item', 'p:three', 'h1:Head']],
    ['CR LF and lone CR are line ends', 'a\r\n\r\nb\rc', ['p:a', 'p:b c']],
    ['a dash without space is text', '-5 degrees', ['p:-5 degrees']],
  ])('%s', (_name, source, expected) => {
    expect(showBlocks(parseAnswer(source))).toEqual(expected);
  });

  it('keeps the first number of a numbered list', () => {
    const [block] = parseAnswer('3. third\n4. fourth');
    expect(block).toMatchObject({ type: 'list', ordered: true, start: 3 });
  });
});

describe('inline marks', () => {
  it.each([
    ['snake_case_name', 'snake_case_name'],
    ['__bold__ and **bold**', '<b>bold</b> and <b>bold</b>'],
    ['a __b__c', 'a __b__c'],
    ['*it* and _it_', '<i>it</i> and <i>it</i>'],
    ['x_y_ z', 'x_y_ z'],
    ['**not closed', '**not closed'],
    ['`a*b*c`', '<code>a*b*c</code>'],
    ['see [Prices.md#3].', 'see <cite Prices.md#3>.'],
    ['[a#b] [x#] [#3]', '[a#b] [x#] [#3]'],
    ['**[Prices.md#3]**', '<b><cite Prices.md#3></b>'],
    ['<script>alert(1)</script> [link](http://x) ![img](y)', '<script>alert(1)</script> [link](http://x) ![img](y)'],
    ['*a* *b*', '<i>a</i> <i>b</i>'],
  ])('%s', (source, expected) => {
    expect(show(parseInline(source))).toBe(expected);
  });
});

const source = (fields: Partial<RagSearchResult>): RagSearchResult => ({ text: 'passage', score: 0.2, ...fields });

describe('citations', () => {
  const prices = source({ chunkId: 'c3', documentName: 'Prices.md', documentId: 'd1', chunkIndex: 3 });

  it.each([
    ['matched first', [prices], { verified: true, index: 0 }],
    ['matched later', [source({ documentName: 'Other.md', chunkIndex: 3, chunkId: 'x' }), prices], { verified: true, index: 1 }],
    ['missing', [source({ documentName: 'Prices.md', chunkIndex: 2, chunkId: 'c2' })], { verified: false }],
    ['same chunk twice', [prices, { ...prices, score: 0.3 }], { verified: true, index: 0 }],
    ['ambiguous chunk ids', [prices, { ...prices, chunkId: 'other' }], { verified: false }],
    ['no sources', [], { verified: false }],
  ])('%s', (_name, sources, expected) => {
    expect(resolveCitation('Prices.md', 3, sources as RagSearchResult[])).toMatchObject(expected);
  });
});

describe('sources', () => {
  it('groups by id, else path, else name, case-folded, in first-seen order', () => {
    const sources = [
      source({ documentId: 'D1', documentName: 'docs/price-list_2024.md', chunkIndex: 0 }),
      source({ sourcePath: '/w/price-list_2024.md', documentName: 'docs/price-list_2024.md', chunkIndex: 1 }),
      source({ documentId: 'd1', documentName: 'docs/price-list_2024.md', chunkIndex: 2 }),
      source({ documentName: 'Notes' }),
    ];
    const groups = groupSources(sources);
    expect(groups.map((group) => [group.title, group.fileName, group.entries.map((entry) => entry.index)])).toEqual([
      ['price list 2024', 'price-list_2024.md', [0, 2]],
      ['price list 2024', 'price-list_2024.md', [1]],
      ['Notes', 'Notes', [3]],
    ]);
    expect(fileCount(sources)).toBe(3);
  });

  it.each([
    ['a/b/My--doc__v2.markdown', 'My doc v2'],
    ['C:\\x\\report.pdf', 'report'],
    ['archive.tar.verylongext', 'archive.tar.verylongext'],
    [undefined, ''],
  ])('title of %s', (name, expected) => {
    expect(documentTitle(name)).toBe(expected);
  });
});

describe('card preview and clock', () => {
  it('strips marks, citations and link targets', () => {
    expect(previewText('## Plan\n**Ask** about `budget` [Prices.md#3] and [the page](http://x) ![chart](y.png) ~~x~~')).toBe(
      'Plan Ask about budget and the page chart x',
    );
  });

  it('cuts at 180 characters with an ellipsis', () => {
    const preview = previewText('word '.repeat(80));
    expect(preview.endsWith('…')).toBe(true);
    expect(preview.length).toBeLessThanOrEqual(181);
    expect(preview).toBe(`${'word '.repeat(36).trimEnd()}…`);
  });

  it.each([
    [0, '00:00'],
    [59_999, '00:59'],
    [75 * 60_000, '75:00'],
    [-5000, '00:00'],
  ])('%d ms reads %s', (ms, expected) => {
    expect(clockText(ms)).toBe(expected);
  });
});
