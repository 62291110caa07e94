// The command palette of the main window: a filterable list of actions and
// recent recordings. Arrows move, Enter runs the highlighted item, Escape or a
// click outside closes. Running an item closes the palette first. What it
// offers comes from the shared stores, so it shows the same recording state
// and recordings as the screens.

import { useEffect, useId, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { t, useI18n } from '../../lib/i18n';
import { libraryStore } from '../../lib/stores/library';
import { recordingStore } from '../../lib/stores/recording';
import { useTheme } from '../../lib/theme';
import { Icon } from '../../ui/Icon';
import { ShortcutChip } from '../../ui/ShortcutChip';
import { usePresence } from '../../ui/usePresence';
import { openSettings, toggleWidget } from '../windowActions';
import { buildPaletteItems, filterPaletteItems, type PaletteItem } from './palette';
import './palette.css';

export interface CommandPaletteProps {
  open: boolean;
  onClose: () => void;
}

/** The palette's exit animation (the dialog's leaving transition). */
const LEAVE_MS = 180;

export function CommandPalette(props: CommandPaletteProps) {
  const presence = usePresence(props.open, LEAVE_MS);
  // Each opening starts afresh (empty search, focus on the input), even when
  // it interrupts the exit animation of the previous one.
  const openings = useRef(0);
  const wasOpen = useRef(false);
  if (props.open && !wasOpen.current) openings.current += 1;
  wasOpen.current = props.open;
  return presence.mounted ? <PaletteDialog key={openings.current} {...props} closing={presence.closing} /> : null;
}

function PaletteDialog(props: CommandPaletteProps & { closing: boolean }) {
  const { locale } = useI18n();
  const { theme, toggle } = useTheme();
  const [query, setQuery] = useState('');
  const [active, setActive] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const listId = useId();

  const items = buildPaletteItems({
    recording: recordingStore.active.value,
    recordingUnavailable: recordingStore.unavailable.value,
    unavailableReason: recordingStore.unavailableReason.value,
    recordings: libraryStore.recordings.value,
    theme,
    locale,
    onToggleRecording: () => recordingStore.toggle(),
    onToggleWidget: toggleWidget,
    onOpenFolder: () => libraryStore.openRecordingsFolder(),
    onToggleTheme: toggle,
    onOpenSettings: openSettings,
    onSelectRecording: (recording) => libraryStore.select(recording),
  });
  const shown = filterPaletteItems(items, query);
  const highlighted = Math.min(active, Math.max(0, shown.length - 1));

  // Before the next frame, so that keys typed right after opening reach the input.
  useLayoutEffect(() => {
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    input.current?.focus();
    return () => {
      if (previous?.isConnected) previous.focus();
    };
  }, []);

  useEffect(() => {
    list.current
      ?.querySelector<HTMLElement>(`[data-index="${highlighted}"]`)
      ?.scrollIntoView?.({ block: 'nearest' });
  }, [highlighted]);

  const choose = (item: PaletteItem | undefined) => {
    if (!item || item.disabled || props.closing) return;
    props.onClose();
    item.run();
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      if (shown.length === 0) return;
      const step = event.key === 'ArrowDown' ? 1 : -1;
      setActive((highlighted + step + shown.length) % shown.length);
    } else if (event.key === 'Enter') {
      event.preventDefault();
      choose(shown[highlighted]);
    } else if (event.key === 'Escape') {
      event.preventDefault();
      props.onClose();
    }
  };

  const optionId = (index: number) => `${listId}-${index}`;
  const groups: { key: PaletteItem['group']; title: string }[] = [
    { key: 'actions', title: t('palette.actions') },
    { key: 'recordings', title: t('palette.recordings') },
  ];

  return (
    <div
      class="palette-overlay"
      data-state={props.closing ? 'closing' : 'open'}
      onPointerDown={(event) => {
        if (event.target === event.currentTarget) props.onClose();
      }}
    >
      <div
        class="palette"
        role="dialog"
        aria-modal="true"
        aria-label={t('titlebar.commandPalette')}
        data-testid="command-palette"
        onKeyDown={onKeyDown}
      >
        <div class="palette__search">
          <Icon name="search" />
          <input
            ref={input}
            class="palette__input"
            type="text"
            role="combobox"
            aria-expanded="true"
            aria-controls={listId}
            aria-activedescendant={shown.length > 0 ? optionId(highlighted) : undefined}
            aria-autocomplete="list"
            placeholder={t('palette.placeholder')}
            value={query}
            spellcheck={false}
            autocomplete="off"
            onInput={(event) => {
              setQuery(event.currentTarget.value);
              setActive(0);
            }}
          />
        </div>
        <div ref={list} id={listId} class="palette__list" role="listbox" aria-label={t('titlebar.commandPalette')}>
          {shown.length === 0 && <p class="palette__empty">{t('palette.empty')}</p>}
          {groups.map(({ key, title }) => {
            const members = shown.filter((item) => item.group === key);
            if (members.length === 0) return null;
            return (
              <div key={key} class="palette__group" role="group" aria-label={title}>
                <div class="palette__group-title" aria-hidden="true">
                  {title}
                </div>
                {members.map((item) => {
                  const index = shown.indexOf(item);
                  return (
                    <div
                      key={item.id}
                      id={optionId(index)}
                      data-index={index}
                      data-item={item.id}
                      class="palette__item"
                      role="option"
                      aria-selected={index === highlighted}
                      aria-disabled={item.disabled ? 'true' : undefined}
                      onPointerMove={() => {
                        if (index !== highlighted) setActive(index);
                      }}
                      onClick={() => choose(item)}
                    >
                      <span class="palette__label">{item.label}</span>
                      {item.chip ? (
                        <ShortcutChip keys={item.chip} />
                      ) : item.note ? (
                        <span class="palette__note">{item.note}</span>
                      ) : null}
                    </div>
                  );
                })}
              </div>
            );
          })}
        </div>
        <div class="palette__foot">
          <span>{t('palette.hints')}</span>
          <ShortcutChip keys={['mod', 'K']} />
        </div>
      </div>
    </div>
  );
}
