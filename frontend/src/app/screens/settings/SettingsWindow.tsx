// The settings window: a modal dialog over the main window, a navigation
// column on the left and one section at a time on the right (which one, and
// whether the window shows, is lib/stores/settingsWindow). Closing plays the
// dialog's exit before it goes, and focus goes back only then.

import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { TranscriptionProvider } from '../../../lib/api';
import type { CreditsView } from '../../../lib/credits/creditsState';
import { t, type TranslationKey } from '../../../lib/i18n';
import { settingsStore, type SettingsStore } from '../../../lib/settings';
import {
  closeSettingsWindow,
  settingsSection,
  settingsWindowOpen,
  showSettingsSection,
  type SettingsSection,
} from '../../../lib/stores/settingsWindow';
import { Icon, type IconName } from '../../../ui/Icon';
import { usePresence } from '../../../ui/usePresence';
import { AboutSection } from './AboutSection';
import { CoachSection, type CoachSectionProps } from './CoachSection';
import {
  AppearanceSection,
  listMicrophones,
  NamingSection,
  RecordingSection,
  ShortcutsSection,
  SummarySection,
  type Microphone,
} from './PreferenceSections';
import { TranscriptionSection } from './TranscriptionSection';
import './settings.css';

const SECTIONS: ReadonlyArray<{ id: SettingsSection; label: TranslationKey; icon: IconName }> = [
  { id: 'transcription', label: 'set.nav.transcription', icon: 'doc' },
  { id: 'coach', label: 'set.nav.coach', icon: 'bot' },
  { id: 'projects', label: 'set.nav.projects', icon: 'database' },
  { id: 'resumen', label: 'set.nav.summary', icon: 'sparkles' },
  { id: 'naming', label: 'set.nav.naming', icon: 'sparkles' },
  { id: 'recording', label: 'set.nav.recording', icon: 'mic' },
  { id: 'appearance', label: 'set.nav.appearance', icon: 'palette' },
  { id: 'hotkeys', label: 'set.nav.hotkeys', icon: 'keyboard' },
  { id: 'about', label: 'set.nav.about', icon: 'info' },
];

/** The exit lasts as long as the dialog's entrance (settings.css). */
export const SETTINGS_LEAVE_MS = 260;

function prefersReducedMotion(): boolean {
  return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
}

export interface SettingsWindowProps {
  /** The capture lock's state, for the About section's retry. */
  lockHeld: boolean;
  recording: boolean;
  releasePending: boolean;
  abortPending: boolean;
  onRetryCaptureRelease: () => void;
  /** The cloud credits; with the provider callback it shows the transcription service chooser. */
  credits?: CreditsView | undefined;
  onTranscriptionProviderChange?: ((provider: TranscriptionProvider) => void) | undefined;
  onOpenAccount?: (() => void) | undefined;
  /** The credit-purchase control of the credits screens. */
  purchase?: ComponentChildren;
  /** The wikis workspace, embedded without its back button. */
  wikis?: ComponentChildren;
  /** The built-in engine's panel of the Tavrel section. */
  renderEnginePanel?: CoachSectionProps['renderEnginePanel'];
  /** The application's version; null until the main window has it. */
  version?: string | null;
  /** Starts the first-run setup again; without it the row is not offered. */
  onRunSetup?: (() => void) | undefined;
  /** The store the sections edit; the main window's by default. */
  settings?: SettingsStore;
}

export function SettingsWindow(props: SettingsWindowProps) {
  const isOpen = settingsWindowOpen.value;
  const presence = usePresence(isOpen, prefersReducedMotion() ? 0 : SETTINGS_LEAVE_MS);
  // An opening during the exit starts a fresh dialog: the entrance plays
  // again and the microphones are read again.
  const openings = useRef(0);
  const wasOpen = useRef(false);
  if (isOpen && !wasOpen.current) openings.current += 1;
  wasOpen.current = isOpen;
  return presence.mounted ? (
    <OpenSettingsWindow key={openings.current} {...props} closing={presence.closing} />
  ) : null;
}

function OpenSettingsWindow(props: SettingsWindowProps & { closing: boolean }) {
  const dialog = useRef<HTMLDivElement>(null);
  const [microphones, setMicrophones] = useState<Microphone[]>([]);
  const settings = props.settings ?? settingsStore;
  const config = settings.config.value;
  const captureBusy = props.lockHeld || props.recording;
  const current = SECTIONS.find((entry) => entry.id === settingsSection.value) ?? SECTIONS[0]!;

  useLayoutEffect(() => {
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const node = dialog.current;
    node?.focus();
    return () => {
      // The closing dialog lets clicks through: what the user focused
      // meanwhile keeps the focus.
      const active = document.activeElement;
      const lost = !active || active === document.body || (node?.contains(active) ?? false);
      if (lost && previous?.isConnected) previous.focus();
    };
  }, []);

  useLayoutEffect(() => {
    if (props.closing) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      closeSettingsWindow();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [props.closing]);

  // Read at each opening: devices come and go while the window is closed.
  useEffect(() => {
    let live = true;
    void listMicrophones().then((found) => live && setMicrophones(found));
    return () => {
      live = false;
    };
  }, []);

  return (
    <div
      class="settings-overlay"
      data-state={props.closing ? 'closing' : 'open'}
      inert={props.closing}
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
        data-state={props.closing ? 'closing' : 'open'}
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
              onClick={() => showSettingsSection(entry.id)}
            >
              <Icon name={entry.icon} />
              {t(entry.label)}
            </button>
          ))}
          <p class="settings__foot">{t('set.escToClose')}</p>
        </nav>
        <section class="settings__content" aria-label={t(current.label)} data-section={current.id}>
          <button type="button" class="settings__close" aria-label={t('common.close')} onClick={closeSettingsWindow}>
            <Icon name="close" />
          </button>
          {current.id === 'transcription' && (
            <TranscriptionSection
              settings={settings}
              transcription={settings.transcription.value}
              credits={props.credits}
              onProviderChange={props.onTranscriptionProviderChange}
              onOpenAccount={props.onOpenAccount}
              purchase={props.purchase}
            />
          )}
          {current.id === 'coach' && (
            <CoachSection
              document={config}
              onChange={(next) => settings.updateConfig(next)}
              credits={props.credits}
              renderEnginePanel={props.renderEnginePanel}
            />
          )}
          {current.id === 'projects' && (
            <div class="settings-section settings-section--wikis" data-testid="settings-projects">
              {props.wikis}
            </div>
          )}
          {current.id === 'resumen' && <SummarySection document={config} settings={settings} />}
          {current.id === 'naming' && <NamingSection document={config} settings={settings} />}
          {current.id === 'recording' && (
            <RecordingSection document={config} settings={settings} microphones={microphones} />
          )}
          {current.id === 'appearance' && (
            <AppearanceSection settings={settings} onRunSetup={props.onRunSetup} captureBusy={captureBusy} />
          )}
          {current.id === 'hotkeys' && <ShortcutsSection />}
          {current.id === 'about' && (
            <AboutSection
              version={props.version ?? null}
              captureBusy={captureBusy}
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
