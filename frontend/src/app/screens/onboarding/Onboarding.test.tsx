import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { JsonObject } from '../../../lib/api';
import type { LocalSttStatus } from '../../../lib/api/localStt';
import { setLocale } from '../../../lib/i18n';
import { SettingsStore } from '../../../lib/settings';
import { installPageBridge } from '../../../test/fakeBridge';
import type { CreditsView } from '../../../lib/credits/creditsState';
import { Onboarding, type OnboardingProps } from './Onboarding';
import { prepareWiki, type WizardBackend } from './useOnboardingWizard';
import { TestCall, type TestCallHost } from './testCall';

const flush = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));

function backendStub(overrides: Partial<WizardBackend> = {}): WizardBackend & { calls: string[] } {
  const calls: string[] = [];
  const log =
    <T,>(name: string, value: T) =>
    (...args: unknown[]) => {
      calls.push(`${name}(${args.join(',')})`);
      return Promise.resolve(value);
    };
  return {
    calls,
    createDemoProject: log('demo', { id: 'demo-1', name: 'Demo' }),
    createProject: log('create', { id: 'new-1', name: 'notes' }),
    linkFolder: log('link', null),
    deleteProject: log('delete', null),
    chooseFolder: log('choose', '/home/me/notes'),
    localStatus: log('status', {
      engineAvailable: true,
      tier: 'base',
      activeModel: null,
      models: [],
    } satisfies LocalSttStatus),
    ...overrides,
  };
}

describe('preparing the wiki', () => {
  it('deletes the project made for a folder that cannot be linked, and fails with the link error', async () => {
    const backend = backendStub({
      linkFolder: () => Promise.reject(new Error('linked root cannot be a symlink or junction')),
    });
    await expect(prepareWiki({ kind: 'folder', path: '/home/me/notes/' }, [], 'en', backend)).rejects.toThrow(
      'linked root cannot be a symlink or junction',
    );
    expect(backend.calls).toEqual(['create(notes)', 'delete(new-1)']);
  });

  it.each<[string, Parameters<typeof prepareWiki>[0], string, string[]]>([
    ['an existing project', { kind: 'existing', id: 'p1' }, 'existing', []],
    ['the demo', { kind: 'demo' }, 'demo', ['demo(es)']],
    ['a folder', { kind: 'folder', path: '/home/me/notes' }, 'folder', ['create(notes)', 'link(new-1,/home/me/notes)']],
  ])('hands over %s', async (_name, choice, kind, calls) => {
    const backend = backendStub();
    const wiki = await prepareWiki(choice, [{ id: 'p1', name: 'Sales' }], 'es', backend);
    expect(wiki.kind).toBe(kind);
    expect(backend.calls).toEqual(calls);
  });
});

describe('the first-run setup', () => {
  let container: HTMLElement;
  let page: ReturnType<typeof installPageBridge>;
  let saved: JsonObject[];
  let testCall: TestCall;
  let host: TestCallHost;

  beforeEach(() => {
    container = document.createElement('div');
    document.body.append(container);
    saved = [];
    page = installPageBridge(() => ({ ok: null }));
    host = {
      startRecording: vi.fn(() => Promise.resolve(false)),
      discardRecording: vi.fn(() => Promise.resolve()),
      isRecording: () => false,
      setStopOverride: () => {},
      tavrelOn: () => true,
      cardCount: () => 0,
      triggerNow: () => {},
      words: () => 0,
    };
    testCall = new TestCall(host);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });

  afterEach(async () => {
    render(null, container);
    container.remove();
    page.restore();
    await setLocale('en');
    vi.restoreAllMocks();
  });

  async function show(stored: JsonObject | Error, extra: Partial<OnboardingProps> = {}) {
    const store = new SettingsStore({
      loadConfig: () => (stored instanceof Error ? Promise.reject(stored) : Promise.resolve(stored)),
      saveConfig: (document) => {
        saved.push(structuredClone(document));
        return Promise.resolve();
      },
      loadTranscriptionConfig: () => Promise.resolve({}),
      deepgramApiKey: () => Promise.resolve(''),
    });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await store.start();
    const props: OnboardingProps = {
      testCall,
      settings: store,
      libraryLoaded: true,
      recordingCount: 0,
      projects: [],
      recording: false,
      stopping: false,
      onWiki: () => {},
      onOpenSettings: () => {},
      backend: backendStub(),
      ...extra,
    };
    act(() => render(<Onboarding {...props} />, container));
    await flush();
    return { store, props };
  }

  const button = (label: string) =>
    [...container.querySelectorAll('button')].find((b) => b.textContent === label) as HTMLButtonElement;
  const lastSaved = () => saved[saved.length - 1]!;

  it.each<[string, JsonObject | Error, number, 'wizard' | 'none', boolean]>([
    ['an empty library', {}, 0, 'wizard', false],
    ['a library with a recording (marked done, nothing shown)', {}, 1, 'none', true],
    ['a completed setup', { onboarding: { completedAt: '2026-01-01T00:00:00Z', skipped: false } }, 0, 'none', false],
    ['a failed settings read', new Error('unreadable'), 0, 'none', false],
  ])('opens for %s as the rule says', async (_name, stored, recordings, phase, written) => {
    await show(stored, { recordingCount: recordings });
    expect(testCall.phase.value).toBe(phase);
    expect(saved.length > 0).toBe(written);
    if (written) expect(lastSaved().onboarding).toEqual({ completedAt: expect.any(String), skipped: false });
  });

  it('waits for the recording list before deciding', async () => {
    const { props } = await show({}, { libraryLoaded: false, recordingCount: 0 });
    expect(testCall.phase.value).toBe('none');
    act(() => render(<Onboarding {...props} libraryLoaded recordingCount={3} />, container));
    await flush();
    expect(testCall.phase.value).toBe('none');
    expect(lastSaved().onboarding).toMatchObject({ skipped: false });
  });

  it('"Skip setup" ends it with skipped true', async () => {
    await show({});
    act(() => button('Skip setup').click());
    await flush();
    expect(testCall.phase.value).toBe('none');
    expect(lastSaved().onboarding).toEqual({ completedAt: expect.any(String), skipped: true });
  });

  const exhausted: CreditsView = { credits: null, level: 'exhausted', error: null, paused: false };

  it('keeps Continue off for exhausted cloud credits and for a local engine without a model', async () => {
    const statuses: LocalSttStatus[] = [
      { engineAvailable: true, tier: 'base', activeModel: null, models: [] },
      { engineAvailable: true, tier: 'base', activeModel: 'base', models: [] },
    ];
    let polled = 0;
    const backend = backendStub({ localStatus: () => Promise.resolve(statuses[Math.min(polled++, 1)]!) });
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    try {
      const { store } = await show({ transcription: { provider: 'cloud' } }, { credits: exhausted, backend });
      act(() => button('Start').click());
      expect(button('Continue').disabled).toBe(true);

      act(() => store.updateSection('transcription', { provider: 'local' }));
      await flush();
      expect(button('Continue').disabled).toBe(true);
      expect(container.textContent).toContain('Download a model below to continue.');
      await act(async () => {
        vi.advanceTimersByTime(2000);
      });
      await flush();
      expect(container.textContent).toContain('Model ready');
      expect(button('Continue').disabled).toBe(false);

      // Own key: the field's text counts before it is written.
      act(() => store.updateSection('transcription', { provider: 'own' }));
      await flush();
      expect(button('Continue').disabled).toBe(true);
      const key = container.querySelector<HTMLInputElement>('#onboarding-deepgram-key')!;
      act(() => {
        key.value = 'dg_1';
        key.dispatchEvent(new Event('input', { bubbles: true }));
      });
      expect(button('Continue').disabled).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  it('turns Tavrel on at the first arrival only', async () => {
    const { store } = await show({ aiCoach: { enabled: false }, transcription: { provider: 'cloud' } });
    act(() => button('Start').click());
    act(() => button('Continue').click());
    await flush();
    expect(store.config.value.aiCoach).toMatchObject({ enabled: true });
    act(() => (container.querySelector('[role="switch"]') as HTMLButtonElement).click());
    await flush();
    expect(lastSaved().aiCoach).toMatchObject({ enabled: false });
    act(() => button('Back').click());
    act(() => button('Continue').click());
    await flush();
    expect(store.config.value.aiCoach).toMatchObject({ enabled: false });
  });

  it('shows a wiki failure with "Continue without a wiki", which starts the test without one', async () => {
    const onWiki = vi.fn();
    const backend = backendStub({ createDemoProject: () => Promise.reject(new Error('embedding model missing')) });
    await show({ transcription: { provider: 'cloud' } }, { backend, onWiki });
    act(() => button('Start').click());
    act(() => button('Continue').click());
    act(() => button('Continue').click());
    await flush();
    act(() => button('Start the test call').click());
    await flush();
    expect(container.textContent).toContain('The wiki could not be prepared: embedding model missing');
    act(() => button('Continue without a wiki').click());
    await flush();
    expect(onWiki).not.toHaveBeenCalled();
    expect(host.startRecording).toHaveBeenCalledOnce();
    // The recording could not start: the result says so.
    expect(testCall.phase.value).toBe('result');
    expect(container.textContent).toContain('The test call could not start.');
  });

  it('offers the settings that need attention after a test without words or cards', async () => {
    let recording = false;
    host.startRecording = () => {
      recording = true;
      return Promise.resolve(true);
    };
    host.isRecording = () => recording;
    host.discardRecording = () => {
      recording = false;
      return Promise.resolve();
    };
    const onOpenSettings = vi.fn();
    await show({ onboarding: { completedAt: 'x', skipped: false } }, { onOpenSettings });
    await act(() => testCall.start());
    expect(container.textContent).toContain('Test call · 20 s');
    act(() => button('Stop test').click());
    await flush();
    expect(container.textContent).toContain('No speech was transcribed.');
    expect(container.textContent).toContain('The Tavrel did not answer.');
    act(() => button('Tavrel settings').click());
    await flush();
    expect(onOpenSettings).toHaveBeenCalledWith('coach');
    expect(testCall.phase.value).toBe('none');
    expect(lastSaved().onboarding).toMatchObject({ skipped: false });
  });
});
