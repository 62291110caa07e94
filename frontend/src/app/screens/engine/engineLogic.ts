// The engine panel's and model browser's pure rules: size formats, the
// progress percentage, the browser's filter, recommendations, pick texts and
// marks.

import type { BenchmarkResult, EngineProgress, FitVerdict, RankedRegistryEntry, RankedRegistryTag } from '../../../lib/api/engine';
import { t, type TranslationKey } from '../../../lib/i18n';

/** The preferred local model whenever the settings hold none. */
export const DEFAULT_LOCAL_MODEL = 'qwen2.5:3b-instruct-q4_K_M';

export function preferredOrDefault(preferred: string | null | undefined): string {
  return preferred && preferred !== '' ? preferred : DEFAULT_LOCAL_MODEL;
}

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB'] as const;

/** 1,024-based sizes: one decimal below 10, none from 10 up. */
export function formatBytes(bytes: number): string {
  if (!(bytes > 0)) return '0 B';
  const unit = Math.min(3, Math.floor(Math.log(bytes) / Math.log(1024)));
  const value = bytes / 1024 ** unit;
  return `${value < 10 ? value.toFixed(1) : value.toFixed(0)} ${BYTE_UNITS[unit]}`;
}

/** Megabytes as the browser shows them: "MB" below 1,024, else GB with one decimal below 10 GB. */
export function formatMb(mb: number): string {
  if (mb < 1024) return `${mb} MB`;
  const gb = mb / 1024;
  return `${mb >= 10240 ? gb.toFixed(0) : gb.toFixed(1)} GB`;
}

/** The bar's percentage; null when there is nothing to measure against. */
export function progressPercent(progress: EngineProgress | null): number | null {
  if (!progress || !(typeof progress.total === 'number' && progress.total > 0)) return null;
  return Math.min(100, Math.round((progress.downloaded / progress.total) * 100));
}

/** An empty field means no override; anything else is at least 0. */
export function parseVramOverride(text: string): number | null {
  if (text.trim() === '') return null;
  const value = Number(text);
  return Number.isFinite(value) ? Math.max(0, value) : null;
}

function fits(tag: RankedRegistryTag): boolean {
  return tag.fit?.verdict !== 'tooBig';
}

export function filterRegistry(
  entries: readonly RankedRegistryEntry[],
  appliedSearch: string,
  onlyFits: boolean,
): RankedRegistryEntry[] {
  const query = appliedSearch.trim().toLowerCase();
  let out = [...entries];
  if (query !== '') {
    out = out.filter((entry) =>
      `${entry.name} ${entry.summary ?? ''} ${(entry.capabilities ?? []).join(' ')}`.toLowerCase().includes(query),
    );
  }
  if (onlyFits) out = out.filter((entry) => (entry.tagsWithFit ?? []).some(fits));
  return out;
}

export const RECOMMENDATION_LABELS: readonly TranslationKey[] = ['mb.rec.balanced', 'mb.rec.alternative', 'mb.rec.light'];

/** Up to three entries to recommend; none while a search is applied. */
export function recommendations(filtered: readonly RankedRegistryEntry[], appliedSearch: string): RankedRegistryEntry[] {
  if (appliedSearch.trim() !== '') return [];
  return filtered
    .filter((entry) => entry.bestTag != null && entry.tagsWithFit?.[0] !== undefined && fits(entry.tagsWithFit[0]))
    .slice(0, 3);
}

export function recommendationPick(entry: RankedRegistryEntry): string {
  return entry.bestTag != null ? `${entry.name}:${entry.bestTag}` : entry.name;
}

export function chipPick(entry: RankedRegistryEntry, size: string): string {
  return `${entry.name}:${size}`;
}

/** An entry is active when the preferred model's text begins with its name. */
export function isActiveEntry(preferred: string, entry: RankedRegistryEntry): boolean {
  return preferred.startsWith(entry.name);
}

export const VERDICT_KEYS: Readonly<Record<FitVerdict, TranslationKey>> = {
  gpu: 'mb.verdict.gpu',
  gpuTight: 'mb.verdict.gpuTight',
  cpu: 'mb.verdict.cpu',
  cpuTight: 'mb.verdict.cpuTight',
  tooBig: 'mb.verdict.tooBig',
};

export function verdictWord(verdict: string): string {
  const key = VERDICT_KEYS[verdict as FitVerdict];
  return key ? t(key) : verdict;
}

/** A chip's text: its size and verdict word, with the best-tag prefix. */
export function chipLabel(entry: RankedRegistryEntry, tag: RankedRegistryTag): string {
  const best = tag.size === entry.bestTag ? t('mb.best') : '';
  return `${tag.size} · ${best}${verdictWord(tag.fit?.verdict ?? '')}`;
}

export function tagTooltip(tag: RankedRegistryTag): string {
  return `${tag.fit?.note ?? ''}\n${t('mb.ramVram', { ram: formatMb(tag.minRamMb), vram: formatMb(tag.minVramMb) })}`;
}

/** The host name of a library base address, for the browser's two texts. */
export function libraryHost(base: string | null | undefined): string {
  if (!base) return 'ollama.com';
  try {
    return new URL(base).host || base;
  } catch {
    return base;
  }
}

export function runningBenchmark(model: string): BenchmarkResult {
  return { model, firstTokenMs: 0, totalMs: 0, tokenCount: 0, tokensPerSec: 0, output: t('eng.runningBench') };
}

export function failedBenchmark(model: string, error: string): BenchmarkResult {
  return { model, firstTokenMs: 0, totalMs: 0, tokenCount: 0, tokensPerSec: 0, output: `⚠ ${error}` };
}
