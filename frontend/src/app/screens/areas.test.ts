import { describe, expect, it } from 'vitest';

// Each area stands on lib/ and ui/; only the home screen, which assembles the
// main window from the areas, reaches into them. What two areas share goes
// down to lib/ or ui/.
const sources = import.meta.glob(['./*/**/*.ts', './*/**/*.tsx'], {
  query: '?raw',
  import: 'default',
  eager: true,
}) as Record<string, string>;

const ASSEMBLER = 'home';

function areaOf(file: string): string {
  return file.split('/')[1] ?? '';
}

describe('screen areas', () => {
  it('import no other area', () => {
    const crossings: string[] = [];
    for (const [file, source] of Object.entries(sources)) {
      const area = areaOf(file);
      if (area === ASSEMBLER) continue;
      for (const match of source.matchAll(/(?:from|import)\s*\(?\s*'\.\.\/([a-z]+)\//g)) {
        if (match[1] !== area) crossings.push(`${file} → ${match[1]}`);
      }
    }
    expect(Object.keys(sources).length).toBeGreaterThan(10);
    expect(crossings).toEqual([]);
  });
});
