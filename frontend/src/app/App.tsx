import { signal } from '@preact/signals';
import type { ComponentChildren } from 'preact';
import { useCallback, useEffect } from 'preact/hooks';
import { ConfigApi } from '../lib/api/config';
import { SystemApi } from '../lib/api/system';
import { connectionState } from '../lib/bridge';
import { settingsStore, startLanguageSync } from '../lib/settings';
import { ToastList } from '../ui/ToastList';
import { onboardingPhase } from './screens/onboarding/session';
import { CommandPalette } from './palette/CommandPalette';
import { TitleBar } from './TitleBar';
import { appVersion } from './version';
import { openSettings } from './windowActions';

/** Cmd+K or Ctrl+K, whatever the platform (with Shift it toggles the copilot panel). */
function isPaletteShortcut(event: KeyboardEvent): boolean {
  return (event.metaKey || event.ctrlKey) && !event.altKey && !event.shiftKey && event.key.toLowerCase() === 'k';
}

const paletteOpenSignal = signal(false);

/** Opens the command palette (the dock's options menu offers it too). */
export function openCommandPalette(): void {
  paletteOpenSignal.value = true;
}

/** The main window: its frame, title bar, palette and toasts around the current screen. */
export function App({ children }: { children?: ComponentChildren }) {
  const version = appVersion.value;
  const paletteOpen = paletteOpenSignal.value;
  const setPaletteOpen = (next: boolean | ((open: boolean) => boolean)) => {
    paletteOpenSignal.value = typeof next === 'function' ? next(paletteOpenSignal.peek()) : next;
  };
  const connected = connectionState.value === 'connected';

  // Asked again after a reconnect when the first answer was lost with the old connection.
  useEffect(() => {
    if (!connected || version !== null) return;
    let current = true;
    SystemApi.getAppVersion().then(
      (value) => {
        if (current) appVersion.value = value;
      },
      (error: unknown) => console.warn('[app] get_app_version failed:', error),
    );
    return () => {
      current = false;
    };
  }, [connected, version]);

  useEffect(() => {
    void settingsStore.start();
    return startLanguageSync(settingsStore, (language) => ConfigApi.setPromptLanguage(language));
  }, []);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!isPaletteShortcut(event)) return;
      event.preventDefault();
      setPaletteOpen((open) => !open);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const openPalette = useCallback(() => setPaletteOpen(true), []);
  const closePalette = useCallback(() => setPaletteOpen(false), []);

  return (
    <div class="app-frame">
      <TitleBar
        version={version}
        minimal={onboardingPhase.value === 'wizard'}
        onOpenSettings={openSettings}
        onOpenPalette={openPalette}
      />
      <main class="app-content">{children}</main>
      <footer class="app-footer" />
      <CommandPalette open={paletteOpen} onClose={closePalette} />
      <ToastList />
    </div>
  );
}
