// The settings window: a modal dialog over the main window, a navigation
// column on the left and one section at a time on the right. The section
// shown survives closing and reopening without a section asked for.

import { signal } from '@preact/signals';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { t, type TranslationKey } from '../../../lib/i18n';
import { Icon } from '../../../ui/Icon';
import { effectiveCoach, settingsStore } from '../../../lib/settings';
import { LocalEngineSettings } from '../engine/LocalEngineSettings';
import { WikisSettingsSection } from '../knowledge/KnowledgeView';
import { AboutSection } from './AboutSection';
import './settings.css';

export type SettingsSection =
  | 'transcription'
  | 'coach'
  | 'projects'
  | 'resumen'
  | 'naming'
  | 'recording'
  | 'appearance'
  | 'hotkeys'
  | 'about';

const SECTIONS: ReadonlyArray<{ id: SettingsSection; label: TranslationKey }> = [
  { id: 'transcription', label: 'set.nav.transcription' },
  { id: 'coach', label: 'set.nav.coach' },
  { id: 'projects', label: 'set.nav.projects' },
  { id: 'resumen', label: 'set.nav.summary' },
  { id: 'naming', label: 'set.nav.naming' },
  { id: 'recording', label: 'set.nav.recording' },
  { id: 'appearance', label: 'set.nav.appearance' },
  { id: 'hotkeys', label: 'set.nav.hotkeys' },
  { id: 'about', label: 'set.nav.about' },
];

const open = signal(false);
const section = signal<SettingsSection>('transcription');

export function openSettingsWindow(initial?: SettingsSection): void {
  if (initial) section.value = initial;
  open.value = true;
}

export function closeSettingsWindow(): void {
  open.value = false;
}

export interface SettingsWindowProps {
  /** The capture lock's state, for the About section's retry. */
  lockHeld: boolean;
  recording: boolean;
  releasePending: boolean;
  abortPending: boolean;
  onRetryCaptureRelease: () => void;
}

export function SettingsWindow(props: SettingsWindowProps) {
  return open.value ? <OpenSettingsWindow {...props} /> : null;
}

function OpenSettingsWindow(props: SettingsWindowProps) {
  const dialog = useRef<HTMLDivElement>(null);
  const current = SECTIONS.find((entry) => entry.id === section.value) ?? SECTIONS[0]!;

  useLayoutEffect(() => {
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    dialog.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      closeSettingsWindow();
    };
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('keydown', onKey);
      if (previous?.isConnected) previous.focus();
    };
  }, []);

  return (
    <div
      class="settings-overlay"
      onPointerDown={(event) => {
        if (event.target === event.currentTarget) closeSettingsWindow();
      }}
    >
      <div
        ref={dialog}
        class="settings"
        role="dialog"
        aria-modal="true"
        aria-label={t('set.title')}
        tabIndex={-1}
        data-testid="settings-window"
      >
        <nav class="settings__nav" aria-label={t('set.title')}>
          <h2 class="settings__heading">{t('set.title')}</h2>
          {SECTIONS.map((entry) => (
            <button
              key={entry.id}
              type="button"
              class="settings__nav-item"
              aria-current={entry.id === current.id ? 'page' : undefined}
              data-section={entry.id}
              onClick={() => (section.value = entry.id)}
            >
              {t(entry.label)}
            </button>
          ))}
          <p class="settings__foot">{t('set.escToClose')}</p>
        </nav>
        <section class="settings__content" aria-label={t(current.label)} data-section={current.id}>
          <button type="button" class="settings__close" aria-label={t('common.close')} onClick={closeSettingsWindow}>
            <Icon name="close" />
          </button>
          {current.id === 'coach' && effectiveCoach(settingsStore.config.value).provider === 'local' && (
            <LocalEngineSettings />
          )}
          {current.id === 'projects' && <WikisSettingsSection />}
          {current.id === 'about' && (
            <AboutSection
              captureBusy={props.lockHeld || props.recording}
              releasePending={props.releasePending}
              abortPending={props.abortPending}
              onRetryCaptureRelease={props.onRetryCaptureRelease}
            />
          )}
        </section>
      </div>
    </div>
  );
}
