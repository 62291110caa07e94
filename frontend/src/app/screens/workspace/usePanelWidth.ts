// The width of Tavrel's column: the user's preference (kept in storage) shown
// as far as the working area allows. Only the user's own acts (drag, keys,
// double click) store a width; a narrow window shrinks the column without
// touching the preference, and widening it again restores the preference.

import type { JSX, RefObject } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import {
  maxPanelWidth,
  PANEL_DEFAULT,
  PANEL_MIN,
  parsePreferredWidth,
  readStorage,
  shownPanelWidth,
  storedPanelWidth,
  widthAfterKey,
  WIDTH_STORAGE_KEY,
  writeStorage,
} from './layout';

interface Drag {
  pointerId: number;
  startX: number;
  startWidth: number;
}

export interface PanelWidth {
  width: number;
  max: number;
  resizing: boolean;
  handle: Pick<
    JSX.HTMLAttributes<HTMLDivElement>,
    | 'onPointerDown'
    | 'onPointerMove'
    | 'onPointerUp'
    | 'onPointerCancel'
    | 'onLostPointerCapture'
    | 'onKeyDown'
    | 'onDblClick'
  >;
}

/** Follows the area's width (element and window resizes); 0 until measured. */
function useAreaWidth(area: RefObject<HTMLElement>): number {
  const [width, setWidth] = useState(0);
  useEffect(() => {
    const element = area.current;
    if (!element) return;
    const measure = () => setWidth(element.getBoundingClientRect().width);
    measure();
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(measure);
    observer?.observe(element);
    window.addEventListener('resize', measure);
    return () => {
      observer?.disconnect();
      window.removeEventListener('resize', measure);
    };
  }, [area]);
  return width;
}

export function usePanelWidth(area: RefObject<HTMLElement>, open: boolean): PanelWidth {
  const areaWidth = useAreaWidth(area);
  const preferred = useRef(parsePreferredWidth(readStorage(WIDTH_STORAGE_KEY)));
  const [width, setWidthState] = useState(() => shownPanelWidth(preferred.current, areaWidth));
  const shown = useRef(width);
  const drag = useRef<Drag | null>(null);
  const [resizing, setResizing] = useState(false);
  const areaRef = useRef(areaWidth);
  areaRef.current = areaWidth;

  const show = (value: number) => {
    shown.current = value;
    setWidthState(value);
  };
  const store = (value: number) => {
    preferred.current = storedPanelWidth(value);
    writeStorage(WIDTH_STORAGE_KEY, String(preferred.current));
  };
  const endDrag = (keep: boolean) => {
    if (!drag.current) return;
    if (!keep) show(drag.current.startWidth);
    else store(shown.current);
    drag.current = null;
    setResizing(false);
  };

  useEffect(() => {
    if (!drag.current) show(shownPanelWidth(preferred.current, areaWidth));
  }, [areaWidth]);

  useEffect(() => {
    if (!open) endDrag(true);
  }, [open]);

  const handle: PanelWidth['handle'] = {
    onPointerDown(event) {
      if (event.button !== 0) return;
      const target = event.currentTarget;
      drag.current = { pointerId: event.pointerId, startX: event.clientX, startWidth: shown.current };
      target.focus();
      try {
        target.setPointerCapture(event.pointerId);
      } catch {
        // A pointer the browser no longer knows: the drag still follows moves over the handle.
      }
      setResizing(true);
      event.preventDefault();
    },
    onPointerMove(event) {
      const current = drag.current;
      if (!current || current.pointerId !== event.pointerId) return;
      show(shownPanelWidth(current.startWidth + current.startX - event.clientX, areaRef.current));
    },
    onPointerUp(event) {
      if (drag.current?.pointerId !== event.pointerId) return;
      endDrag(true);
    },
    onPointerCancel(event) {
      if (drag.current?.pointerId !== event.pointerId) return;
      endDrag(false);
    },
    onLostPointerCapture(event) {
      if (drag.current?.pointerId !== event.pointerId) return;
      endDrag(true);
    },
    onKeyDown(event) {
      const next = widthAfterKey(event.key, event.shiftKey, shown.current, areaRef.current);
      if (next === null) return;
      event.preventDefault();
      show(next);
      store(next);
    },
    onDblClick() {
      store(PANEL_DEFAULT);
      show(shownPanelWidth(PANEL_DEFAULT, areaRef.current));
    },
  };

  return { width, max: Math.max(PANEL_MIN, maxPanelWidth(areaWidth)), resizing, handle };
}
