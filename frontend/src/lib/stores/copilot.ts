// The copilot's state that the panel, the consultation view and the loop share.
//
// The main window mounts one session (`mount`) for the life of its page; the
// session owns the decision loop. The transcript source and the credits link
// are connected from outside: the live captions fill `transcript`, the
// credits store calls `connectCredits`.

import { signal, type ReadonlySignal } from '@preact/signals';
import { CloudApi } from '../api/cloud';
import { MirrorApi } from '../api/mirror';
import { pageCoachBackend } from '../copilot/backend';
import { CopilotSession, type CreditsLink } from '../copilot/session';
import { createTranscriptSource } from '../copilot/transcript';
import { showNotification } from '../notifications';
import { settingsStore } from '../settings';
import { knowledgeStore } from './knowledge';
import { libraryStore } from './library';
import { recordingController } from './recording';

/**
 * Until the credits store connects its own link: paused after a cloud report
 * of no credits or a pause, and released by a later credits read.
 */
function fallbackCredits(): CreditsLink {
  const paused = signal(false);
  return {
    cloudAiPaused: paused,
    markExhausted: () => (paused.value = true),
    markPaused: () => (paused.value = true),
    refresh: () => {
      CloudApi.getCredits().then(
        (credits) => (paused.value = credits.cloud_paused || credits.balance_mc <= 0),
        (error: unknown) => console.debug('[copilot] credits refresh failed:', error),
      );
    },
  };
}

const session = signal<CopilotSession | null>(null);
let credits: CreditsLink = fallbackCredits();
let openSettings: (section: string) => void = () => {};

export const copilotStore = {
  /** Whether the copilot panel is expanded rather than collapsed (when it is shown at all). */
  panelOpen: signal(true),
  /** The copilot's instruction text for the current meeting or consultation (memory only). */
  systemDocument: signal(''),
  /** The live transcript the loop reads; the captions store fills it. */
  transcript: createTranscriptSource(),
  /** The main window's session while its page is mounted. */
  session: session as ReadonlySignal<CopilotSession | null>,

  /** The credits store's view of the cloud credits; takes effect at the next mount. */
  connectCredits(link: CreditsLink): void {
    credits = link;
  },

  /** Starts the main window's copilot; returns the way to end it. */
  mount(options: { openSettings?: (section: string) => void } = {}): () => void {
    if (options.openSettings) openSettings = options.openSettings;
    session.value?.dispose();
    const created = new CopilotSession({
      coach: settingsStore.coach,
      recording: recordingController.status,
      transcript: copilotStore.transcript,
      projects: knowledgeStore.projects,
      selectedProjectId: knowledgeStore.selectedProjectId,
      activeProjectId: knowledgeStore.activeProjectId,
      recordFolderId: recordingController.recordFolderId,
      systemDocument: copilotStore.systemDocument,
      panelOpen: copilotStore.panelOpen,
      knowledgeOpen: knowledgeStore.viewOpen,
      selectedRecordingId: libraryStore.selectedId,
      credits,
      backend: pageCoachBackend,
      broadcastSuggestions: (list) => MirrorApi.broadcastCoachSuggestions(list),
      notify: (message, type, duration) => showNotification(message, type, duration),
      openSettings: (section) => openSettings(section),
    });
    created.start();
    session.value = created;
    return () => {
      created.dispose();
      if (session.peek() === created) session.value = null;
    };
  },
};
