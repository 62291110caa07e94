// The workspace's rules as plain functions: the width of Tavrel's column, the
// dock's density, and which view the working area shows.

export const PANEL_DEFAULT = 420;
export const PANEL_MIN = 340;
export const PANEL_MAX = 750;
/** Kept for the content column and the drag handle. */
const CONTENT_RESERVE = 280;
const HANDLE_WIDTH = 8;

export const WIDTH_STORAGE_KEY = 'sonvale.tavrel.preferredWidth';
export const DENSITY_STORAGE_KEY = 'sonvale.footer.density';

export type Density = 'compact' | 'comfortable';

/** The stored preference when it is a finite number from 340 to 750, rounded; anything else gives 420. */
export function parsePreferredWidth(stored: string | null | undefined): number {
  if (stored == null || stored.trim() === '') return PANEL_DEFAULT;
  const value = Number(stored);
  if (!Number.isFinite(value) || value < PANEL_MIN || value > PANEL_MAX) return PANEL_DEFAULT;
  return Math.round(value);
}

/** The widest the column may be in a working area of `areaWidth` px (0 = not measured yet). */
export function maxPanelWidth(areaWidth: number): number {
  if (!(areaWidth > 0)) return PANEL_MAX;
  return Math.min(PANEL_MAX, Math.max(PANEL_MIN, Math.floor(areaWidth - CONTENT_RESERVE - HANDLE_WIDTH)));
}

/** The width shown for a wanted width in that area. */
export function shownPanelWidth(wanted: number, areaWidth: number): number {
  return Math.min(maxPanelWidth(areaWidth), Math.max(PANEL_MIN, Math.round(wanted)));
}

/** What is written to storage for a width. */
export function storedPanelWidth(width: number): number {
  return Math.min(PANEL_MAX, Math.max(PANEL_MIN, Math.round(width)));
}

/** The width after a key on the handle, or null for a key the handle ignores. */
export function widthAfterKey(key: string, shift: boolean, current: number, areaWidth: number): number | null {
  const step = shift ? 50 : 20;
  switch (key) {
    case 'ArrowLeft':
      return shownPanelWidth(current + step, areaWidth);
    case 'ArrowRight':
      return shownPanelWidth(current - step, areaWidth);
    case 'Home':
      return PANEL_MIN;
    case 'End':
      return maxPanelWidth(areaWidth);
    default:
      return null;
  }
}

export function parseDensity(stored: string | null | undefined): Density {
  return stored === 'compact' ? 'compact' : 'comfortable';
}

/** Storage that may be missing or refuse: reads give null, writes are dropped. */
export function readStorage(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStorage(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // A full or disabled storage only loses the preference.
  }
}

export type WorkspaceView = 'knowledge' | 'consultation' | 'meeting';
export type MeetingContent = 'recording' | 'playback' | 'empty';

export function meetingContent(recording: boolean, hasSelection: boolean): MeetingContent {
  if (hasSelection) return 'playback';
  return recording ? 'recording' : 'empty';
}
