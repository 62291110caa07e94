// The footer dock: the capture controls with the workspace's density and its
// small options menu (shortcuts, palette, density).

import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { t } from '../../../lib/i18n';
import { ConnectionStatus } from '../../../ui/ConnectionStatus';
import { Icon } from '../../../ui/Icon';
import { ShortcutChip } from '../../../ui/ShortcutChip';
import { CaptureDock, type CaptureDockProps } from './CaptureDock';
import { DENSITY_STORAGE_KEY, parseDensity, readStorage, writeStorage, type Density } from './layout';

export interface FooterDockProps extends Omit<CaptureDockProps, 'children'> {
  onOpenPalette: () => void;
  /** The credits pill, while live transcription goes through Sonvale Cloud. */
  credits?: ComponentChildren;
}

function DockOptions(props: { density: Density; onToggleDensity: () => void; onOpenPalette: () => void }) {
  const menu = useRef<HTMLDetailsElement>(null);
  const close = () => {
    const details = menu.current;
    if (!details?.open) return;
    details.open = false;
    details.querySelector('summary')?.focus();
  };
  const compact = props.density === 'compact';
  return (
    <details
      ref={menu}
      class="dock-options"
      data-testid="dock-options"
      onKeyDown={(event) => {
        if (event.key !== 'Escape' || !menu.current?.open) return;
        event.preventDefault();
        event.stopPropagation();
        close();
      }}
    >
      <summary class="dock-options__summary" aria-label={t('dock.shortcuts')} title={t('dock.shortcuts')}>
        <Icon name="command" />
      </summary>
      <div class="dock-options__menu" role="group" aria-label={t('dock.shortcuts')}>
        <div class="dock-options__row">
          <span>{t('dock.startOrEnd')}</span>
          <ShortcutChip keys={['mod', 'Shift', 'R']} />
        </div>
        <div class="dock-options__row">
          <span>{t('dock.openPalette')}</span>
          <ShortcutChip keys={['mod', 'K']} />
        </div>
        <button
          type="button"
          class="dock-options__item"
          onClick={() => {
            close();
            props.onOpenPalette();
          }}
        >
          {t('dock.openPaletteLong')}
        </button>
        <button type="button" class="dock-options__item" aria-pressed={compact} onClick={props.onToggleDensity}>
          {t(compact ? 'dock.useComfortable' : 'dock.useCompact')}
        </button>
      </div>
    </details>
  );
}

// Toasts stand above the dock rather than over its buttons: the dock's
// height reaches the page as --dock-clearance, which the toast list adds to
// its offset from the bottom.
function useDockClearance(dock: { current: HTMLElement | null }) {
  useEffect(() => {
    const element = dock.current;
    if (!element) return;
    const root = document.documentElement;
    const apply = () => root.style.setProperty('--dock-clearance', `${element.offsetHeight}px`);
    apply();
    const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(apply) : null;
    observer?.observe(element);
    return () => {
      observer?.disconnect();
      root.style.removeProperty('--dock-clearance');
    };
  }, []);
}

export function FooterDock({ onOpenPalette, credits, ...capture }: FooterDockProps) {
  const dock = useRef<HTMLDivElement>(null);
  useDockClearance(dock);
  const [density, setDensity] = useState<Density>(() => parseDensity(readStorage(DENSITY_STORAGE_KEY)));
  const toggleDensity = () => {
    const next: Density = density === 'compact' ? 'comfortable' : 'compact';
    setDensity(next);
    writeStorage(DENSITY_STORAGE_KEY, next);
  };
  return (
    <div ref={dock} class="footer-dock" data-density={density}>
      <CaptureDock {...capture}>
        {credits}
        <ConnectionStatus />
        <DockOptions density={density} onToggleDensity={toggleDensity} onOpenPalette={onOpenPalette} />
      </CaptureDock>
    </div>
  );
}
