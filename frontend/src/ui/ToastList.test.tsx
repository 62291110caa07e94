import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { clearNotifications, notifications, showNotification } from '../lib/notifications';
import { setLocale } from '../lib/i18n';
import { TOAST_LEAVE_MS, ToastList } from './ToastList';

describe('toasts', () => {
  let container: HTMLElement;

  beforeEach(async () => {
    vi.useFakeTimers();
    vi.spyOn(console, 'log').mockImplementation(() => {});
    container = document.createElement('div');
    document.body.append(container);
    await act(() => render(<ToastList />, container));
  });

  afterEach(async () => {
    render(null, container);
    container.remove();
    clearNotifications();
    await setLocale('en');
    vi.useRealTimers();
  });

  const toasts = () =>
    [...container.querySelectorAll('.toast')].map((toast) => ({
      text: toast.querySelector('.toast__message')?.textContent,
      type: toast.getAttribute('data-type'),
      leaving: toast.hasAttribute('data-leaving'),
    }));

  it('draws the list oldest first in a polite live region, messages as plain text', async () => {
    await act(() => {
      showNotification('Saved', 'success');
      showNotification('<b>bold</b>', 'error', 0);
      showNotification('Heads up', 'warning');
    });
    const region = container.querySelector('section');
    expect(region?.getAttribute('aria-live')).toBe('polite');
    expect(region?.getAttribute('aria-label')).toBe('Notificaciones');
    expect(toasts()).toEqual([
      { text: 'Saved', type: 'success', leaving: false },
      { text: '<b>bold</b>', type: 'error', leaving: false },
      { text: 'Heads up', type: 'warning', leaving: false },
    ]);
    expect(container.querySelector('b')).toBeNull();
    expect(container.querySelectorAll('[role="alert"]')).toHaveLength(3);
    // A toast that stays has no running progress bar.
    expect(container.querySelectorAll('.toast__progress')).toHaveLength(2);
  });

  it('closes with its button, slides out in place and then disappears', async () => {
    await act(() => {
      showNotification('First', 'info', 0);
      showNotification('Second', 'info', 0);
    });
    await act(() => setLocale('es'));
    const close = container.querySelector<HTMLButtonElement>('button[aria-label="Cerrar notificación"]');
    await act(() => close?.click());
    expect(notifications.value.map((entry) => entry.message)).toEqual(['Second']);
    expect(toasts()).toEqual([
      { text: 'First', type: 'info', leaving: true },
      { text: 'Second', type: 'info', leaving: false },
    ]);
    await act(() => {
      vi.advanceTimersByTime(TOAST_LEAVE_MS);
    });
    expect(toasts().map((toast) => toast.text)).toEqual(['Second']);
  });

  it('goes away when its time is up', async () => {
    await act(() => {
      showNotification('Timed', 'info', 1000);
    });
    await act(() => {
      vi.advanceTimersByTime(999);
    });
    expect(toasts().map((toast) => toast.text)).toEqual(['Timed']);
    await act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(toasts()).toEqual([{ text: 'Timed', type: 'info', leaving: true }]);
    await act(() => {
      vi.advanceTimersByTime(TOAST_LEAVE_MS);
    });
    expect(toasts()).toEqual([]);
  });
});
