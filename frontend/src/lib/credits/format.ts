// How credits, their durations and pack prices are written.

import { currentLocale, t, type Locale } from '../i18n';

/** Whole from 100 on, else floored to one decimal and written without a ".0"; negatives count as 0. */
export function formatCredits(value: number): string {
  const amount = Number.isFinite(value) ? Math.max(0, value) : 0;
  if (amount >= 100) return String(Math.floor(amount));
  return String(Math.floor(amount * 10 + 1e-9) / 10);
}

/** "under 1 min", "12 min", "2 h" or "1 h 5 min"; seconds floored, never below 0. */
export function formatCreditDuration(seconds: number): string {
  const whole = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  if (whole < 60) return t('cloud.duration.under1');
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  if (h === 0) return t('cloud.duration.min', { m });
  if (m === 0) return t('cloud.duration.h', { h });
  return t('cloud.duration.hmin', { h, m });
}

/** A price in euros, in Spain's format when the page is in Spanish, else Ireland's. */
export function formatPrice(eur: number, language: Locale = currentLocale()): string {
  return new Intl.NumberFormat(language === 'es' ? 'es-ES' : 'en-IE', { style: 'currency', currency: 'EUR' }).format(eur);
}
