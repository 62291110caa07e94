// How the library writes counts and days.

import { localeTag, t, type Locale } from '../i18n';

/** At least two digits: seven is "07". */
export function twoDigitCount(count: number): string {
  return String(count).padStart(2, '0');
}

function localMidnight(at: Date): number {
  return new Date(at.getFullYear(), at.getMonth(), at.getDate()).getTime();
}

/** Whole local days from the recording's day to today; null for a date that cannot be read. */
export function daysAgo(date: string, now: Date): number | null {
  const at = new Date(date);
  if (Number.isNaN(at.getTime())) return null;
  // Rounded: a day with a daylight-saving change is 23 or 25 hours long.
  return Math.round((localMidnight(now) - localMidnight(at)) / 86_400_000);
}

// A date formatter is costly to make and the list asks for one per row on
// every scroll; one per language tag is enough.
const dayFormats = new Map<string, Intl.DateTimeFormat>();

function dayFormat(tag: string): Intl.DateTimeFormat {
  let format = dayFormats.get(tag);
  if (!format) {
    format = new Intl.DateTimeFormat(tag, { day: '2-digit', month: 'short' });
    dayFormats.set(tag, format);
  }
  return format;
}

/** "Today", "Yesterday", "{n}d" up to six days, else two-digit day and short month. */
export function relativeDay(date: string, now: Date, language: Locale): string {
  const days = daysAgo(date, now);
  if (days === null) return '';
  if (days === 0) return t('sb.today');
  if (days === 1) return t('sb.yesterday');
  if (days >= 2 && days <= 6) return t('sb.daysAgo', { n: days });
  return dayFormat(localeTag(language)).format(new Date(date));
}
