import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';

export interface TooltipProps {
  content: ComponentChildren;
  placement?: 'bottom' | 'top';
  children: ComponentChildren;
}

/** Shows its bubble while the pointer is over the wrapped control or it has focus. */
export function Tooltip({ content, placement = 'bottom', children }: TooltipProps) {
  const [open, setOpen] = useState(false);
  return (
    <span
      class="tooltip"
      onPointerEnter={() => setOpen(true)}
      onPointerLeave={() => setOpen(false)}
      onFocusIn={() => setOpen(true)}
      onFocusOut={() => setOpen(false)}
    >
      {children}
      {open && (
        <span class="tooltip__bubble" data-placement={placement} role="tooltip">
          {content}
        </span>
      )}
    </span>
  );
}
