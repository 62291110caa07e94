// The main window's own title bar (the window has no system frame).
//
// Pressing the bar outside its buttons asks the shell to start moving the
// window; the buttons never start a drag. The shell may not offer dragging
// (or the window commands) yet: such failures are ignored.

import type { ComponentChildren } from 'preact';
import { SystemApi } from '../lib/api/system';
import { callCommand } from '../lib/bridge';
import { t } from '../lib/i18n';
import { libraryStore } from '../lib/stores/library';
import { useTheme } from '../lib/theme';
import { Icon, type IconName } from '../ui/Icon';
import { ShortcutChip } from '../ui/ShortcutChip';
import { Tooltip } from '../ui/Tooltip';
import './titlebar.css';

export interface TitleBarProps {
  version: string | null;
  /** During the first-run setup only the brand, version, theme and window buttons remain. */
  minimal?: boolean;
  onOpenSettings: () => void;
  onOpenPalette: () => void;
}

function ignore(what: string) {
  return (error: unknown) => console.warn(`[titlebar] ${what} failed:`, error);
}

function startWindowDrag(event: PointerEvent): void {
  if (event.button !== 0) return;
  const target = event.target instanceof Element ? event.target : null;
  if (target?.closest('.app-region-no-drag, button, a, input, select, textarea')) return;
  callCommand('window_start_drag').catch(() => {
    // Without the shell's drag support the window simply stays put.
  });
}

function BarButton(props: {
  icon: IconName;
  label: string;
  tooltip?: ComponentChildren;
  variant?: 'close';
  onClick: () => void;
}) {
  const button = (
    <button
      type="button"
      class={props.variant === 'close' ? 'titlebar__button titlebar__button--close' : 'titlebar__button'}
      aria-label={props.label}
      onClick={props.onClick}
    >
      <Icon name={props.icon} />
    </button>
  );
  return props.tooltip === undefined ? button : <Tooltip content={props.tooltip}>{button}</Tooltip>;
}

export function TitleBar({ version, minimal = false, onOpenSettings, onOpenPalette }: TitleBarProps) {
  const { theme, toggle } = useTheme();
  return (
    <header
      class="titlebar app-region-drag"
      data-drag-region=""
      data-testid="titlebar"
      onPointerDown={startWindowDrag}
    >
      <div class="titlebar__brand app-region-no-drag">
        <span class="titlebar__dot" aria-hidden="true" />
        <span class="titlebar__name">sonvale</span>
      </div>
      <div class="titlebar__version app-region-drag" data-drag-region="" data-testid="app-version">
        {version ? `— v${version} —` : ''}
      </div>
      <div class="titlebar__actions app-region-no-drag">
        {!minimal && (
          <>
            <BarButton
              icon="command"
              label={t('titlebar.commandPalette')}
              tooltip={<ShortcutChip keys={['mod', 'K']} />}
              onClick={onOpenPalette}
            />
            <BarButton
              icon="folderOpen"
              label={t('titlebar.openFolder')}
              tooltip={t('titlebar.recordingsFolder')}
              onClick={() => libraryStore.openRecordingsFolder()}
            />
          </>
        )}
        <BarButton
          icon={theme === 'dark' ? 'sun' : 'moon'}
          label={t('titlebar.toggleTheme')}
          tooltip={theme === 'dark' ? t('titlebar.lightTheme') : t('titlebar.darkTheme')}
          onClick={toggle}
        />
        {!minimal && (
          <BarButton
            icon="settings"
            label={t('titlebar.settings')}
            tooltip={t('titlebar.settings')}
            onClick={onOpenSettings}
          />
        )}
        <span class="titlebar__gap" aria-hidden="true" />
        <BarButton
          icon="minus"
          label={t('titlebar.minimize')}
          onClick={() => {
            SystemApi.minimizeWindow().catch(ignore('minimize_window'));
          }}
        />
        <BarButton
          icon="maximize"
          label={t('titlebar.maximize')}
          onClick={() => {
            SystemApi.maximizeWindow().catch(ignore('maximize_window'));
          }}
        />
        <BarButton
          icon="close"
          label={t('titlebar.close')}
          variant="close"
          onClick={() => {
            SystemApi.closeWindow().catch(ignore('close_window'));
          }}
        />
      </div>
    </header>
  );
}
