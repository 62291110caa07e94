// Texts of the on-device captions shared with the other screens: model sizes,
// a model download's percentage and the wording of the engine's error tokens.

import { errorText } from '../errors';
import { t } from '../i18n';

/** "1.6 GB" from 1,000,000,000 bytes on, else whole megabytes ("148 MB"). */
export function formatModelSize(bytes: number): string {
  if (bytes >= 1_000_000_000) return `${(bytes / 1_000_000_000).toFixed(1)} GB`;
  return `${Math.round(bytes / 1_000_000)} MB`;
}

/** The download percentage of one model's row: only its own progress counts. */
export function downloadPercent(
  progress: { model: string; downloaded: number; total: number } | null,
  model: string,
): number {
  if (!progress || progress.model !== model || !(progress.total > 0)) return 0;
  return Math.min(100, Math.round((progress.downloaded / progress.total) * 100));
}

/** The engine's tokens worded for the user; any other error keeps its own text. */
export function localErrorMessage(error: unknown): string {
  const text = errorText(error);
  if (text.includes('local-stt:no-model')) return t('local.error.noModel');
  if (text.includes('local-stt:wav-only')) return t('local.error.wavOnly');
  return text;
}

/** Whether the error carries one of the engine's tokens. */
export function isLocalError(error: unknown): boolean {
  const text = errorText(error);
  return text.includes('local-stt:no-model') || text.includes('local-stt:wav-only');
}
