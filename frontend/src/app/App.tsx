import { useCallback, useEffect, useState } from 'preact/hooks';
import { BackendApi } from '../lib/api/backend';
import type { Recording } from '../lib/api/types';
import { connectionState } from '../lib/bridge';
import { settingsStore, startLanguageSync } from '../lib/settings';
import { ToastList } from '../ui/ToastList';
import { CommandPalette } from './CommandPalette';
import { ConnectionStatus } from './ConnectionStatus';
import { TitleBar } from './TitleBar';

const NO_RECORDINGS: readonly Recording[] = [];

function ignoreFailure(what: string) {
  return (error: unknown) => console.warn(`[app] ${what} failed:`, error);
}

/** Cmd+K or Ctrl+K, whatever the platform. */
function isPaletteShortcut(event: KeyboardEvent): boolean {
  return (event.metaKey || event.ctrlKey) && !event.altKey && event.key.toLowerCase() === 'k';
}

/** The main window: its frame, title bar, palette and toasts around the current screen. */
export function App() {
  const [version, setVersion] = useState<string | null>(null);
  const [paletteOpen, setPaletteOpen] = useState(false);
  const connected = connectionState.value === 'connected';

  // Asked again after a reconnect when the first answer was lost with the old connection.
  useEffect(() => {
    if (!connected || version !== null) return;
    let current = true;
    BackendApi.getAppVersion().then(
      (value) => {
        if (current) setVersion(value);
      },
      (error: unknown) => console.warn('[app] get_app_version failed:', error),
    );
    return () => {
      current = false;
    };
  }, [connected, version]);

  useEffect(() => {
    void settingsStore.start();
    return startLanguageSync(settingsStore, (language) => BackendApi.setPromptLanguage(language));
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
  // The screens that own these actions (recording, settings, library) plug in here.
  const openSettings = useCallback(() => {}, []);
  const toggleRecording = useCallback(() => {}, []);
  const selectRecording = useCallback((_recording: Recording) => {}, []);

  return (
    <div class="app-frame">
      <TitleBar version={version} onOpenSettings={openSettings} onOpenPalette={openPalette} />
      <main class="app-content">
        <section class="first-screen">
          <h1 class="first-screen__title">Sonvale</h1>
          <ConnectionStatus />
        </section>
      </main>
      <footer class="app-footer" />
      <CommandPalette
        open={paletteOpen}
        onClose={closePalette}
        recording={false}
        recordingUnavailable={false}
        recordings={NO_RECORDINGS}
        onToggleRecording={toggleRecording}
        onSelectRecording={selectRecording}
        onOpenSettings={openSettings}
        onToggleWidget={() => {
          BackendApi.toggleWidget().catch(ignoreFailure('toggle_widget_cmd'));
        }}
        onOpenFolder={() => {
          BackendApi.openRecordingsFolder().catch(ignoreFailure('open_recordings_folder'));
        }}
      />
      <ToastList />
    </div>
  );
}
