// The main window's in-page notification list, drawn as toasts.

import { signal, type ReadonlySignal } from '@preact/signals';

export type NotificationType = 'info' | 'success' | 'warning' | 'error';

export interface NotificationEntry {
  id: string;
  message: string;
  type: NotificationType;
  /** Milliseconds on screen; 0 keeps it until it is removed. */
  duration: number;
}

const entries = signal<readonly NotificationEntry[]>([]);

export const notifications: ReadonlySignal<readonly NotificationEntry[]> = entries;

function newId(): string {
  const c = globalThis.crypto;
  if (typeof c?.randomUUID === 'function') return c.randomUUID();
  // randomUUID needs a secure context; the loopback origin is one, but keep
  // the page working if it is ever served otherwise.
  const bytes = c.getRandomValues(new Uint8Array(16));
  bytes[6] = ((bytes[6] ?? 0) & 0x0f) | 0x40;
  bytes[8] = ((bytes[8] ?? 0) & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

/** Appends a notification and returns its id; a positive duration removes it after that many ms. */
export function showNotification(message: string, type: NotificationType = 'info', duration = 3000): string {
  const entry: NotificationEntry = { id: newId(), message, type, duration };
  console.log(`[${type}] ${message}`);
  entries.value = [...entries.value, entry];
  if (duration > 0) setTimeout(() => removeNotification(entry.id), duration);
  return entry.id;
}

export function removeNotification(id: string): void {
  const next = entries.value.filter((entry) => entry.id !== id);
  if (next.length !== entries.value.length) entries.value = next;
}

export function clearNotifications(): void {
  if (entries.value.length > 0) entries.value = [];
}
