import { signal } from '@preact/signals';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { JsonObject } from '../api/common';
import type { CoachSuggestionMirror } from '../api/mirror';
import { setLocale } from '../i18n';
import type { EffectiveCoach } from '../settings/effective';
import { CopilotSession } from './session';
import type { CoachBackend } from './loop';
import { createTranscriptSource } from './transcript';

function fakeBackend(): CoachBackend {
  const never = () => new Promise<never>(() => {});
  return {
    decide: never,
    cancelDecision: () => Promise.resolve(null),
    suggest: never,
    elaborate: never,
    cancel: () => Promise.resolve(true),
    providerConfig: () => Promise.resolve({ kind: 'openai', apiKey: 'k' }),
    subscribeDelta: () => Promise.resolve(() => {}),
    subscribeProgress: () => Promise.resolve(() => {}),
    subscribeLog: () => Promise.resolve(() => {}),
  };
}

function createSession(enabled = true) {
  const coach = signal({ enabled, provider: 'openai' } as EffectiveCoach);
  const recording = signal({ isRecording: false, isPaused: false });
  const projects = signal<readonly JsonObject[]>([
    { id: 'p1', name: 'Sales', prompt: 'Prices' },
    { id: 'p2', name: 'Support', prompt: 'Tickets' },
  ]);
  const paused = signal(false);
  const credits = {
    cloudAiPaused: paused,
    markExhausted: vi.fn(() => (paused.value = true)),
    markPaused: vi.fn(() => (paused.value = true)),
    refresh: vi.fn(),
  };
  const notices: Array<[string, string, number]> = [];
  const mirrors: CoachSuggestionMirror[][] = [];
  const openSettings = vi.fn();
  let clock = 1_000_000;
  const transcript = createTranscriptSource();
  const session = new CopilotSession({
    coach,
    recording,
    transcript,
    projects,
    selectedProjectId: signal(null),
    activeProjectId: signal(null),
    recordFolderId: signal(null),
    selectedRecordingId: signal<string | null>(null),
    systemDocument: signal(''),
    panelOpen: signal(true),
    credits,
    backend: fakeBackend(),
    broadcastSuggestions: (list) => {
      mirrors.push(list);
      return Promise.resolve();
    },
    notify: (message, type, duration) => notices.push([message, type, duration]),
    openSettings,
    now: () => clock,
    loopEnvironment: { requestFrame: (callback) => setTimeout(callback, 0), cancelFrame: () => {}, uuid: () => crypto.randomUUID() },
  });
  session.start();
  const options = (session as unknown as { options: ConstructorParameters<typeof CopilotSession>[0] }).options;
  return {
    session,
    coach,
    recording,
    projects,
    credits,
    notices,
    mirrors,
    openSettings,
    transcript,
    selected: options.selectedProjectId,
    active: options.activeProjectId,
    recordFolder: options.recordFolderId,
    selectedRecording: options.selectedRecordingId!,
    systemDocument: options.systemDocument,
    panelOpen: options.panelOpen,
    advance(ms: number) {
      clock += ms;
    },
  };
}

describe('copilot session', () => {
  let s: ReturnType<typeof createSession>;

  beforeEach(async () => {
    await setLocale('en');
    s = createSession();
  });

  afterEach(() => s.session.dispose());

  it('keeps the project slots: selected, active while recording, consultation', () => {
    s.session.selectProject('p1');
    expect([s.selected.value, s.session.consultationProjectId.value]).toEqual(['p1', 'p1']);
    s.recording.value = { isRecording: true, isPaused: false };
    expect(s.active.value).toBe('p1');
    s.session.selectProject('p2');
    expect([s.selected.value, s.active.value, s.session.consultationProjectId.value]).toEqual(['p2', 'p1', 'p1']);
    s.session.selectConsultationProject('p2');
    expect(s.session.consultationProjectId.value).toBe('p2');
    s.recording.value = { isRecording: false, isPaused: false };
    expect(s.active.value).toBeNull();
  });

  it('turns to the live meeting in meeting mode at a start, and closes the views at the stop', () => {
    s.session.selectProject('p1');
    s.session.changeMode('consultation');
    s.session.consultationProjectId.value = 'p2';
    s.session.openKnowledge();
    s.selectedRecording.value = 'stored';
    s.recording.value = { isRecording: true, isPaused: false };
    expect([s.session.workspaceView.value, s.session.mode.value]).toEqual(['meeting', 'meeting']);
    expect([s.selectedRecording.value, s.active.value, s.session.consultationProjectId.value]).toEqual([null, 'p1', 'p1']);

    // While recording the user may open the wikis and consult another one.
    s.session.openKnowledge();
    s.session.changeMode('consultation');
    s.session.selectConsultationProject('p2');
    s.recording.value = { isRecording: false, isPaused: false };
    expect([s.session.workspaceView.value, s.session.mode.value]).toEqual(['meeting', 'meeting']);
    expect([s.active.value, s.session.consultationProjectId.value, s.selected.value]).toEqual([null, 'p1', 'p1']);
  });

  it('selects the wiki of a linked record folder only while nothing records, and forgets a removed folder', () => {
    const folders = [{ id: 'f1', knowledgeProjectId: 'p2' }, { id: 'f2', knowledgeProjectId: 'gone' }, { id: 'f3' }];
    s.session.changeRecordFolder('f1', folders);
    expect([s.recordFolder.value, s.selected.value, s.session.consultationProjectId.value]).toEqual(['f1', 'p2', 'p2']);
    s.session.changeRecordFolder('f2', folders);
    expect(s.selected.value).toBe('p2');
    s.recording.value = { isRecording: true, isPaused: false };
    s.session.selectProject(null);
    s.session.changeRecordFolder('f1', folders);
    expect([s.recordFolder.value, s.selected.value]).toEqual(['f1', null]);
    s.session.foldersChanged([{ id: 'f3' }]);
    expect(s.recordFolder.value).toBeNull();
  });

  it('clears deleted wikis but keeps the running one until the recording ends', () => {
    s.session.selectProject('p1');
    s.recording.value = { isRecording: true, isPaused: false };
    s.projects.value = [{ id: 'p2', name: 'Support', prompt: 'Tickets' }];
    expect([s.selected.value, s.active.value]).toEqual([null, 'p1']);
    s.recording.value = { isRecording: false, isPaused: false };
    expect(s.active.value).toBeNull();
  });

  it('re-creates the panel when the instructions of a wiki in force change, not another one', () => {
    s.session.selectProject('p1');
    s.projects.value = [
      { id: 'p1', name: 'Sales', prompt: 'Prices' },
      { id: 'p2', name: 'Support', prompt: 'Changed' },
    ];
    expect(s.session.panelGeneration.value).toBe(0);
    s.projects.value = [
      { id: 'p1', name: 'Sales renamed', prompt: 'New prices' },
      { id: 'p2', name: 'Support', prompt: 'Changed' },
    ];
    expect(s.session.panelGeneration.value).toBe(1);
  });

  it('opens the views and the panel as the copilot allows', () => {
    s.session.changeDocument('Focus on pricing');
    s.session.selectProject('p2');
    s.session.openKnowledge();
    expect([s.session.workspaceView.value, s.session.panelState.value]).toEqual(['knowledge', 'hidden']);
    s.panelOpen.value = false;
    s.session.tryProject('p1');
    expect(s.session.workspaceView.value).toBe('consultation');
    expect([s.session.consultationProjectId.value, s.selected.value, s.session.draftDocument.value]).toEqual([
      'p1',
      'p1',
      'Focus on pricing',
    ]);
    expect(s.session.panelState.value).toBe('open');
    expect(s.session.projectInForce.value?.name).toBe('Sales');
    s.session.changeMode('meeting');
    expect(s.session.mode.value).toBe('meeting');
    s.session.togglePanel();
    expect(s.session.panelState.value).toBe('collapsed');

    s.coach.value = { enabled: false, provider: 'openai' } as EffectiveCoach;
    expect(s.session.panelState.value).toBe('hidden');
    s.session.openKnowledge();
    s.session.tryProject('p2');
    expect(s.openSettings).toHaveBeenCalledWith('coach');
    expect([s.session.workspaceView.value, s.selected.value]).toEqual(['meeting', 'p2']);
    s.session.consult();
    expect(s.openSettings).toHaveBeenCalledTimes(2);
  });

  it('shows one notice per run of cloud failures and refreshes credits at most once a minute', () => {
    s.session.cloudAiReport('no_credits');
    s.session.cloudAiReport('no_credits');
    expect(s.notices).toEqual([['The Tavrel stopped suggesting because you are out of cloud credits.', 'warning', 8000]]);
    expect(s.credits.markExhausted).toHaveBeenCalledTimes(2);
    expect(s.credits.refresh).toHaveBeenCalledTimes(1);
    s.advance(60_000);
    s.session.cloudAiReport('used');
    s.session.cloudAiReport('paused');
    expect(s.notices[1]?.[0]).toContain('Sonvale Cloud is paused');
    expect(s.credits.refresh).toHaveBeenCalledTimes(2);
  });

  it('mirrors the first two cards to the widget as {id, text, createdAt, status}', async () => {
    s.coach.value = { enabled: true, provider: 'openai' } as EffectiveCoach;
    s.recording.value = { isRecording: true, isPaused: false };
    await Promise.resolve();
    await Promise.resolve();
    s.transcript.finalTranscript.value = 'What does the premium plan cost for us?';
    for (let i = 0; i < 3; i += 1) {
      s.advance(1000);
      void s.session.loop.triggerNow();
      await Promise.resolve();
    }
    const last = s.mirrors[s.mirrors.length - 1];
    expect(last).toHaveLength(2);
    expect(Object.keys(last?.[0] ?? {})).toEqual(['id', 'text', 'createdAt', 'status']);
    expect(last?.[0]?.createdAt).toBe(3000);
  });
});
