import { describe, expect, it } from 'vitest';
import type { RankedRegistryEntry, RankedRegistryTag } from '../../../lib/api/engine';
import {
  chipLabel,
  chipPick,
  filterRegistry,
  formatBytes,
  formatMb,
  isActiveEntry,
  libraryHost,
  parseVramOverride,
  progressPercent,
  recommendationPick,
  recommendations,
} from './engineLogic';

function tag(size: string, verdict: string): RankedRegistryTag {
  return { size, minRamMb: 4096, minVramMb: 3000, fit: { verdict, note: `note ${size}` } };
}

function entry(name: string, tags: RankedRegistryTag[], changes: Partial<RankedRegistryEntry> = {}): RankedRegistryEntry {
  return {
    name,
    summary: `${name} summary`,
    capabilities: [],
    pullCountDisplay: '1M',
    tagsWithFit: tags,
    bestTag: tags[0]?.size ?? null,
    recommendationLabel: 'likely GPU',
    recommendationReason: 'reason',
    ...changes,
  };
}

describe('sizes', () => {
  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [5, '5.0 B'],
    [1536, '1.5 KB'],
    [10 * 1024, '10 KB'],
    [4_700_000_000, '4.4 GB'],
    [13_500_000_000, '13 GB'],
    [5 * 1024 ** 4, '5120 GB'],
  ])('%d bytes read %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it.each([
    [512, '512 MB'],
    [1023, '1023 MB'],
    [1536, '1.5 GB'],
    [10_239, '10.0 GB'],
    [10_240, '10 GB'],
    [24_000, '23 GB'],
  ])('%d MB read %s', (mb, text) => {
    expect(formatMb(mb)).toBe(text);
  });

  it.each([
    [null, null],
    [{ kind: 'model', label: 'pulling', downloaded: 5, total: 0 }, null],
    [{ kind: 'model', label: 'pulling', downloaded: 5, total: null }, null],
    [{ kind: 'model', label: 'pulling', downloaded: 1, total: 3 }, 33],
    [{ kind: 'model', label: 'pulling', downloaded: 9, total: 3 }, 100],
  ])('progress %o is %s percent', (progress, percent) => {
    expect(progressPercent(progress)).toBe(percent);
  });

  it.each([
    ['', null],
    ['  ', null],
    ['-200', 0],
    ['8192', 8192],
  ])('the VRAM field %j means %s', (text, value) => {
    expect(parseVramOverride(text)).toBe(value);
  });
});

describe('model browser', () => {
  const entries = [
    entry('qwen2.5', [tag('7b', 'gpu'), tag('72b', 'tooBig')], { capabilities: ['tools'] }),
    entry('llama3', [tag('70b', 'tooBig')]),
    entry('phi4', [tag('14b', 'cpu')], { summary: 'Small reasoning model' }),
    entry('bare', []),
    entry('gemma', [tag('2b', 'cpuTight')]),
    entry('mistral', [tag('7b', 'gpuTight')]),
  ];

  it('filters by the search text over name, summary and capabilities', () => {
    expect(filterRegistry(entries, ' TOOLS ', false).map((e) => e.name)).toEqual(['qwen2.5']);
    expect(filterRegistry(entries, 'reasoning', false).map((e) => e.name)).toEqual(['phi4']);
  });

  it('hides entries with no tag that fits, and those without tags, only while the filter is on', () => {
    expect(filterRegistry(entries, '', true).map((e) => e.name)).toEqual(['qwen2.5', 'phi4', 'gemma', 'mistral']);
    expect(filterRegistry(entries, '', false)).toHaveLength(6);
  });

  it('recommends the first three whose best tag fits, and none while searching', () => {
    const all = filterRegistry(entries, '', false);
    expect(recommendations(all, '').map((e) => e.name)).toEqual(['qwen2.5', 'phi4', 'gemma']);
    expect(recommendations(all, 'qwen')).toEqual([]);
  });

  it('builds the pick texts', () => {
    expect(recommendationPick(entries[0]!)).toBe('qwen2.5:7b');
    expect(recommendationPick(entries[3]!)).toBe('bare');
    expect(chipPick(entries[0]!, '72b')).toBe('qwen2.5:72b');
  });

  it('marks an entry active by prefix', () => {
    expect(isActiveEntry('qwen2.5:3b', entry('qwen2', []))).toBe(true);
    expect(isActiveEntry('qwen2.5:3b', entry('qwen2.5', []))).toBe(true);
    expect(isActiveEntry('qwen2.5:3b', entry('qwen3', []))).toBe(false);
  });

  it('prefixes the best chip', () => {
    expect(chipLabel(entries[0]!, entries[0]!.tagsWithFit[0]!)).toBe('7b · best - GPU likely');
    expect(chipLabel(entries[0]!, entries[0]!.tagsWithFit[1]!)).toBe('72b · too big');
  });

  it('names the library host', () => {
    expect(libraryHost(null)).toBe('ollama.com');
    expect(libraryHost('http://127.0.0.1:4567')).toBe('127.0.0.1:4567');
  });
});
