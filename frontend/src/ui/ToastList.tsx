// The notification list drawn as toasts, oldest first. A toast whose entry
// left the list slides out before it disappears. Messages are plain text.

import { useEffect, useRef, useState } from 'preact/hooks';
import { notifications, removeNotification, type NotificationEntry } from '../lib/notifications';
import { t } from '../lib/i18n';
import { Icon, type IconName } from './Icon';

/** How long a dismissed toast stays for its exit animation. */
export const TOAST_LEAVE_MS = 200;

/** Keeps leaving toasts in their place among the others. */
let arrivals = 0;

const ICONS: Readonly<Record<string, IconName>> = {
  success: 'success',
  error: 'error',
  warning: 'warning',
};

function Toast({ entry, leaving }: { entry: NotificationEntry; leaving: boolean }) {
  // The list removes the entry on its own timer too; removing twice is harmless.
  useEffect(() => {
    if (entry.duration <= 0) return;
    const timer = setTimeout(() => removeNotification(entry.id), entry.duration);
    return () => clearTimeout(timer);
  }, [entry.id, entry.duration]);

  return (
    <div class="toast" role="alert" data-type={entry.type} data-leaving={leaving ? 'true' : undefined}>
      <span class="toast__icon">
        <Icon name={ICONS[entry.type] ?? 'info'} />
      </span>
      <p class="toast__message">{entry.message}</p>
      <button
        type="button"
        class="toast__close"
        aria-label={t('toast.close')}
        onClick={() => removeNotification(entry.id)}
      >
        <Icon name="close" size={14} />
      </button>
      {entry.duration > 0 && <span class="toast__progress" style={{ animationDuration: `${entry.duration}ms` }} />}
    </div>
  );
}

export function ToastList() {
  const entries = notifications.value;
  const [leaving, setLeaving] = useState<readonly NotificationEntry[]>([]);
  const previous = useRef(entries);
  const order = useRef(new Map<string, number>());
  const mounted = useRef(true);

  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  useEffect(() => {
    const gone = previous.current.filter((old) => !entries.some((entry) => entry.id === old.id));
    previous.current = entries;
    if (gone.length === 0) return;
    setLeaving((current) => [...current, ...gone]);
    setTimeout(() => {
      if (!mounted.current) return;
      setLeaving((current) => current.filter((entry) => !gone.includes(entry)));
      for (const entry of gone) order.current.delete(entry.id);
    }, TOAST_LEAVE_MS);
  }, [entries]);

  for (const entry of entries) {
    if (!order.current.has(entry.id)) order.current.set(entry.id, ++arrivals);
  }
  const shown = [
    ...entries.map((entry) => ({ entry, leaving: false })),
    ...leaving.filter((old) => !entries.includes(old)).map((entry) => ({ entry, leaving: true })),
  ].sort((a, b) => (order.current.get(a.entry.id) ?? 0) - (order.current.get(b.entry.id) ?? 0));

  return (
    <section class="toast-list" aria-live="polite" aria-label="Notificaciones">
      {shown.map(({ entry, leaving: isLeaving }) => (
        <Toast key={entry.id} entry={entry} leaving={isLeaving} />
      ))}
    </section>
  );
}
