import { useEffect, useState } from 'preact/hooks';

/**
 * Keeps an element mounted for `leaveMs` after `open` turns false, so that it
 * can play its exit animation; `closing` is true during that time.
 */
export function usePresence(open: boolean, leaveMs: number): { mounted: boolean; closing: boolean } {
  const [mounted, setMounted] = useState(open);
  useEffect(() => {
    if (open) {
      setMounted(true);
      return;
    }
    const timer = setTimeout(() => setMounted(false), leaveMs);
    return () => clearTimeout(timer);
  }, [open, leaveMs]);
  return { mounted: open || mounted, closing: !open && mounted };
}
