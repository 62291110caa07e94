// Focus handling shared by the library's own dialogs: the first field takes
// the focus on open, Escape closes, and the focus goes back on close.

import { useLayoutEffect, useRef, type MutableRef } from 'preact/hooks';

export function useDialogFocus<T extends HTMLElement>(onClose: () => void): MutableRef<T | null> {
  const first = useRef<T | null>(null);
  const close = useRef(onClose);
  close.current = onClose;
  useLayoutEffect(() => {
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    first.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      event.stopPropagation();
      close.current();
    };
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      if (previous?.isConnected) previous.focus();
    };
  }, []);
  return first;
}
