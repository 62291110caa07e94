import { describe, expect, it } from 'vitest';

// Model output, wiki pages and documents reach the page as text; nothing in
// the page may turn text into markup.
const sources = import.meta.glob(['./**/*.ts', './**/*.tsx', '!./**/*.test.ts', '!./**/*.test.tsx'], {
  query: '?raw',
  import: 'default',
  eager: true,
}) as Record<string, string>;

describe('page sources', () => {
  it('never insert text as HTML', () => {
    const offenders = Object.entries(sources)
      .filter(([, source]) => /dangerouslySetInnerHTML|\.innerHTML\s*=|\.outerHTML\s*=|insertAdjacentHTML|document\.write/.test(source))
      .map(([file]) => file);
    expect(Object.keys(sources).length).toBeGreaterThan(10);
    expect(offenders).toEqual([]);
  });
});
