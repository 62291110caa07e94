// Numbers as the settings and the first-run setup write them.

import { t } from '../../../lib/i18n';

/** Credits: whole from 100 on, else cut to one decimal (shown without it when whole); never below 0. */
export function formatCreditAmount(balance: number): string {
  const a = Number.isFinite(balance) ? Math.max(0, balance) : 0;
  if (a >= 100) return String(Math.floor(a));
  // Cut on the tenths, with a nudge so that 12.3 stored as 12.2999… stays 12.3.
  const tenths = Math.floor(a * 10 + 1e-9);
  return tenths % 10 === 0 ? String(tenths / 10) : (tenths / 10).toFixed(1);
}

/** A length of audio the credits buy, in the coarse words the credit texts use. */
export function formatCreditDuration(seconds: number): string {
  const s = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  if (s < 60) return t('cloud.duration.under1');
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (h === 0) return t('cloud.duration.min', { m });
  if (m === 0) return t('cloud.duration.h', { h });
  return t('cloud.duration.hmin', { h, m });
}

/** A speech model's download size in decimal units: GB with one decimal from 10^9 bytes, else whole MB. */
export function formatModelSize(bytes: number): string {
  return bytes >= 1e9 ? `${(bytes / 1e9).toFixed(1)} GB` : `${Math.round(bytes / 1e6)} MB`;
}

/** The download percentage of one model's row: only its own progress counts. */
export function downloadPercent(
  progress: { model: string; downloaded: number; total: number } | null,
  model: string,
): number {
  if (!progress || progress.model !== model || !(progress.total > 0)) return 0;
  return Math.min(100, Math.round((progress.downloaded / progress.total) * 100));
}
