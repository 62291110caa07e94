import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { clearNotifications, notifications, removeNotification, showNotification } from './notifications';

describe('notification list', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, 'log').mockImplementation(() => {});
  });
  afterEach(() => {
    clearNotifications();
    vi.useRealTimers();
  });

  it('appends an info entry for 3000 ms by default and logs it', () => {
    const id = showNotification('Saved');
    expect(notifications.value).toStrictEqual([{ id, message: 'Saved', type: 'info', duration: 3000 }]);
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(console.log).toHaveBeenCalledWith('[info] Saved');

    vi.advanceTimersByTime(2999);
    expect(notifications.value).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(notifications.value).toHaveLength(0);
  });

  it('keeps an entry with duration 0 until it is removed', () => {
    const stays = showNotification('Stays', 'error', 0);
    showNotification('Goes', 'success', 10);
    vi.advanceTimersByTime(60_000);
    expect(notifications.value.map((n) => n.message)).toEqual(['Stays']);
    removeNotification(stays);
    expect(notifications.value).toEqual([]);
  });

  it('removes one entry by id and clears all', () => {
    const a = showNotification('a', 'warning', 0);
    showNotification('b', 'info', 0);
    showNotification('c', 'info', 0);
    removeNotification(a);
    removeNotification('no-such-id');
    expect(notifications.value.map((n) => n.message)).toEqual(['b', 'c']);
    clearNotifications();
    expect(notifications.value).toEqual([]);
  });

  it('a timer that fires after a clear removes nothing new', () => {
    showNotification('old', 'info', 100);
    clearNotifications();
    const fresh = showNotification('fresh', 'info', 0);
    vi.advanceTimersByTime(100);
    expect(notifications.value.map((n) => n.id)).toEqual([fresh]);
  });
});
