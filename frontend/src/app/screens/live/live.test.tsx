import { signal } from '@preact/signals';
import { options, render, type VNode } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Credits } from '../../../lib/api/cloud';
import type { LinkedFolder } from '../../../lib/knowledge/folderWatch';
import type { TranscriptionLogEntry } from '../../../lib/captions/transcriptionLog';
import { CloudCreditsState, CreditPurchase } from '../../../lib/credits/creditsState';
import { clearNotifications, notifications } from '../../../lib/notifications';
import { creditsAnswer } from '../../../test/liveFakes';
import { CreditBanner, CreditPill, PackPicker } from './CreditSurfaces';
import { LiveRecordingView, type LiveRecordingViewProps } from './LiveRecordingView';
import { baseStatus, formatSessionTime, transcriptCopyText } from './liveView';
import { barLevels } from './spectrum';

const settle = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));

const folder = (status: string, path: string, extra: Partial<LinkedFolder> = {}): LinkedFolder => ({
  id: path,
  path,
  status,
  lastSyncedAt: null,
  lastError: null,
  documentCount: 2,
  errorCount: 0,
  ...extra,
});

describe('live view texts', () => {
  it.each([
    [3725, '01:02:05'],
    [59.9, '00:59'],
    [-3, '00:00'],
    [727, '12:07'],
  ])('%d s reads %s', (seconds, text) => {
    expect(formatSessionTime(seconds)).toBe(text);
  });

  it('copies utterances with their start and speaker, never the interim text', () => {
    expect(
      transcriptCopyText(
        [
          { speaker: 1, start: 65, end: 70, text: 'hello' },
          { start: 3725, end: 3726, text: 'no speaker' },
        ],
        'ignored',
      ),
    ).toBe('[01:05] SP 1: hello\n[01:02:05] no speaker');
    expect(transcriptCopyText([], '  final text ')).toBe('final text');
  });

  it.each([
    [{ enabled: false, folders: [], error: null, documentCount: 3 }, 'attention', 'Wiki off · it will not be searched'],
    [{ enabled: true, folders: [], error: 'locked', documentCount: 3 }, 'attention', 'Could not check syncing: locked'],
    [{ enabled: true, folders: [], error: null, documentCount: 3 }, 'unknown', 'No connected folders · imported documents'],
    [{ enabled: true, folders: [], error: null, documentCount: 0 }, 'unknown', 'No connected folders'],
    [
      { enabled: true, folders: [folder('watching', '/a'), folder('watching', '/b')], error: null, documentCount: 4 },
      'healthy',
      'Wiki up to date · Wiki up to date',
    ],
    [
      { enabled: true, folders: [folder('watching', '/a'), folder('indexing', '/b')], error: null, documentCount: 4 },
      'syncing',
      'Syncing folders…',
    ],
    [
      { enabled: true, folders: [folder('unavailable', '/a'), folder('indexing', '/b')], error: null, documentCount: 4 },
      'attention',
      'Folder unavailable',
    ],
  ] as const)('wiki line %#', (input, health, text) => {
    expect(baseStatus({ ...input, folders: [...input.folders] })).toEqual({ health, text });
  });

  it('draws paused bars at a fifth of their level', () => {
    const data = new Float32Array(256).fill(-30);
    const live = barLevels(data, false, 0, new Float32Array(96));
    const paused = barLevels(data, true, 0, new Float32Array(96));
    expect(live[0]).toBeCloseTo(0.28);
    expect(paused[0]).toBeCloseTo(0.28 * 0.2);
  });
});

const entry = (id: string, level: TranscriptionLogEntry['level'], message: string, details?: string): TranscriptionLogEntry => ({
  id,
  createdAt: '2026-01-01T10:00:00.000Z',
  level,
  source: 'streaming',
  model: 'nova-3',
  language: 'en',
  phase: 'streaming',
  message,
  ...(details ? { details } : {}),
});

describe('LiveRecordingView', () => {
  let container: HTMLElement;
  beforeEach(() => {
    container = document.createElement('div');
    document.body.append(container);
    // jsdom has no canvas.
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null);
  });
  afterEach(() => {
    render(null, container);
    container.remove();
    vi.restoreAllMocks();
  });

  const show = (props: Partial<LiveRecordingViewProps> = {}) => {
    const all: LiveRecordingViewProps = {
      duration: signal(75),
      isPaused: false,
      audioData: null,
      analyser: null,
      audioMode: 'both',
      audioWarning: null,
      finalTranscript: '',
      interimTail: signal(''),
      liveUtterances: [],
      knowledgeBase: null,
      log: [],
      onStop: vi.fn(),
      onPause: vi.fn(),
      onResume: vi.fn(),
      onCancel: vi.fn(),
      folderServices: { list: async () => [], subscribe: async () => () => {} },
      ...props,
    };
    act(() => render(<LiveRecordingView {...all} />, container));
    return all;
  };
  const byTest = (id: string) => container.querySelector(`[data-testid="${id}"]`);
  const button = (name: string) =>
    [...container.querySelectorAll('button')].find((b) => b.getAttribute('aria-label') === name || b.textContent === name);

  it('shows speaker blocks as text, "?" for an unknown speaker, and the interim tail last', () => {
    show({
      liveUtterances: [
        { speaker: 0, start: 0, end: 1, text: '<b>hi</b>' },
        { start: 1, end: 2, text: 'who' },
      ],
      interimTail: signal('still talking'),
    });
    const blocks = [...container.querySelectorAll('[data-testid="live-block"]')].map((b) => b.textContent);
    expect(blocks).toEqual(['SP 0<b>hi</b>', 'SP ?who']);
    expect(container.querySelector('b')).toBeNull();
    expect(byTest('live-interim')?.textContent).toBe('…still talking');
    expect(byTest('live-elapsed')?.textContent).toBe('01:15');
    expect(container.textContent).toContain('mic · system');
    expect(container.textContent).toContain('No wiki');
  });

  // The class of every element made while `change` runs: what was drawn again.
  const drawnBy = (change: () => void): string[] => {
    const made: string[] = [];
    const previous = options.vnode;
    options.vnode = (vnode: VNode) => {
      // Text nodes (type null) are left out: their element is counted.
      const props = vnode.props as { class?: unknown } | null;
      if (vnode.type !== null) made.push(typeof vnode.type === 'function' ? `<${vnode.type.name}>` : String(props?.class ?? vnode.type));
      previous?.(vnode);
    };
    try {
      act(change);
    } finally {
      options.vnode = previous;
    }
    return made;
  };

  it('draws again only the interim tail as it changes, and only the new block when an utterance arrives', () => {
    const utterances = [
      { speaker: 0, start: 0, end: 1, text: 'first' },
      { speaker: 1, start: 1, end: 2, text: 'second' },
    ];
    const tail = signal('');
    show({ liveUtterances: utterances, interimTail: tail });
    const tailClasses = ['<InterimTail>', 'live-view__block live-view__block--interim', 'live-view__speaker', 'live-view__text'];
    for (const text of ['and', 'and then', '']) {
      expect(drawnBy(() => void (tail.value = text)).filter((made) => !tailClasses.includes(made))).toEqual([]);
    }
    expect(byTest('live-interim')).toBeNull();
    act(() => void (tail.value = 'and then we'));
    expect(byTest('live-interim')?.textContent).toBe('…and then we');

    const made = drawnBy(() => show({ liveUtterances: [...utterances, { speaker: 0, start: 2, end: 3, text: 'third' }], interimTail: tail }));
    expect(made.filter((c) => c === 'live-view__block')).toHaveLength(1);
    expect([...container.querySelectorAll('[data-testid="live-block"]')].map((b) => b.textContent)).toEqual([
      'SP 0first',
      'SP 1second',
      'SP 0third',
    ]);
  });

  it('a tick of the clock draws the time again and nothing else', () => {
    const duration = signal(75);
    show({ duration, finalTranscript: 'text' });
    expect(drawnBy(() => void (duration.value = 76.25))).toEqual(['<ClockText>']);
    expect(byTest('live-elapsed')?.textContent).toBe('01:16');
  });

  it('keeps copy disabled with only an interim tail, and waits for speech with nothing', () => {
    show({ interimTail: signal('partial') });
    expect(button('Copy transcript')?.disabled).toBe(true);
    show();
    expect(container.textContent).toContain('Waiting for someone to speak…');
  });

  it('copies the confirmed text and says so', async () => {
    const writeText = vi.fn(async () => undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    show({ finalTranscript: 'done so far', interimTail: signal('and more') });
    await act(async () => button('Copy transcript')?.click());
    expect(writeText).toHaveBeenCalledWith('done so far');
    expect(button('Transcript copied')?.textContent).toBe('Copied');
  });

  it('stops following after scrolling up and offers "Follow live"', () => {
    show({ finalTranscript: 'text' });
    const region = byTest('live-transcript') as HTMLElement;
    Object.defineProperty(region, 'scrollHeight', { value: 1000, configurable: true });
    Object.defineProperty(region, 'clientHeight', { value: 200, configurable: true });
    region.scrollTop = 700;
    act(() => void region.dispatchEvent(new Event('scroll')));
    expect(button('Follow live')).toBeTruthy();
    region.scrollTop = 760;
    act(() => void region.dispatchEvent(new Event('scroll')));
    expect(button('Follow live')).toBeUndefined();
  });

  it('opens the diagnostics by itself when a new error arrives, with the error count in the menu', () => {
    const first = [entry('1', 'info', 'connected')];
    show({ log: first });
    expect(byTest('live-logs')).toBeNull();
    show({ log: [entry('2', 'error', 'Deepgram WebSocket error', 'line 1\n<i>line 2</i>'), ...first] });
    const logs = byTest('live-logs');
    expect(logs?.textContent).toContain('2 events · 1 errors');
    expect(logs?.querySelector('pre')?.textContent).toBe('line 1\n<i>line 2</i>');
    act(() => button('More recording options')?.click());
    expect(container.querySelector('[role="menu"]')?.textContent).toContain('Diagnostics (1)');
    act(() => void document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
    expect(container.querySelector('[role="menu"]')).toBeNull();
    expect(document.activeElement).toBe(button('More recording options'));
  });

  it('discards only after the confirmation', () => {
    const props = show();
    act(() => button('More recording options')?.click());
    act(() => button('Discard')?.click());
    expect(props.onCancel).not.toHaveBeenCalled();
    const dialog = document.querySelector('[role="alertdialog"], [role="dialog"]');
    const confirm = [...(dialog?.querySelectorAll('button') ?? [])].find((b) => b.textContent?.includes('Discard'));
    act(() => confirm?.click());
    expect(props.onCancel).toHaveBeenCalledTimes(1);
  });

  it('shows the paused badge and the active wiki\'s folder health', async () => {
    show({
      isPaused: true,
      knowledgeBase: { id: 'p1', name: 'Sales', documentCount: 4 },
      folderServices: {
        list: async (id) => (id === 'p1' ? [folder('watching', '/a'), folder('watching', '/b')] : []),
        subscribe: async () => () => {},
      },
    });
    await settle();
    expect(byTest('live-badge')?.textContent).toBe('paused');
    const base = byTest('live-base');
    expect(base?.getAttribute('aria-label')).toBe('Active wiki: Sales');
    expect(base?.querySelector('[data-health]')?.getAttribute('data-health')).toBe('healthy');
    expect(base?.textContent).toContain('Wiki up to date · Wiki up to date');
  });
});

const credits = (balance_mc: number, cloud_paused = false) => creditsAnswer(balance_mc, { cloud_paused });

describe('credit surfaces', () => {
  let container: HTMLElement;
  beforeEach(() => {
    container = document.createElement('div');
    document.body.append(container);
    clearNotifications();
  });
  afterEach(() => {
    render(null, container);
    container.remove();
  });

  async function stateWith(value: Credits | (() => Promise<Credits>)) {
    const state = new CloudCreditsState(
      {
        credits: typeof value === 'function' ? value : async () => value,
        packs: async () => [],
        open: async () => undefined,
      },
      signal(true),
    );
    await state.refresh();
    return state;
  }

  it('shows no banner while the provider is not the cloud, or while all is well', async () => {
    const low = await stateWith(credits(5_000));
    act(() => render(<CreditBanner credits={low} visible={false} />, container));
    expect(container.innerHTML).toBe('');
    const fine = await stateWith(credits(50_000));
    act(() => render(<CreditBanner credits={fine} visible />, container));
    expect(container.innerHTML).toBe('');
  });

  it.each([
    [credits(5_000), 'low', 'running low on cloud credits: about 12 min', ['Open account', 'Buy credits']],
    [credits(0), 'exhausted', 'out of cloud credits', ['Use my own Deepgram key', 'Open account', 'Buy credits']],
    [credits(50_000, true), 'exhausted', 'paused for now', ['Use my own Deepgram key']],
  ] as const)('banner %#', async (value, level, text, buttons) => {
    const state = await stateWith(value);
    act(() => render(<CreditBanner credits={state} visible />, container));
    const banner = container.querySelector('[data-testid="credit-banner"]');
    expect(banner?.getAttribute('data-level')).toBe(level);
    expect(banner?.textContent).toContain(text);
    expect([...container.querySelectorAll('button')].map((b) => b.textContent)).toEqual(buttons);
  });

  it('shows the pill only once credits are known, with its label and tooltip', async () => {
    const unknown = new CloudCreditsState({ credits: async () => credits(1), packs: async () => [], open: async () => {} }, signal(true));
    act(() => render(<CreditPill credits={unknown} visible />, container));
    expect(container.innerHTML).toBe('');
    const state = await stateWith(credits(12_370));
    act(() => render(<CreditPill credits={state} visible />, container));
    const pill = container.querySelector('[data-testid="credit-pill"]');
    expect(pill?.textContent).toBe('12.3 credits');
    expect(pill?.getAttribute('aria-label')).toBe('Sonvale Cloud: 12.3 credits. About 12 min of live transcription left');
    state.markExhausted();
    await settle();
    expect(container.querySelector('[data-testid="credit-pill"]')?.textContent).toBe('No credits left');
  });

  it('lists packs on opening, and refuses a checkout that is not https', async () => {
    const state = await stateWith(credits(50_000));
    const open = vi.fn(async () => undefined);
    const purchase = new CreditPurchase(state, { open }, () => {});
    const packs = [
      { id: 'a', credits: 100, price_eur: 9.5, live_seconds: 7200, checkout_url: 'https://pay.example/a' },
      { id: 'b', credits: 500, price_eur: 40, live_seconds: 36000, checkout_url: 'http://pay.example/b' },
    ];
    act(() => render(<PackPicker purchase={purchase} loadPacks={async () => packs} />, container));
    act(() => (container.querySelector('button') as HTMLButtonElement).click());
    expect(container.textContent).toContain('Loading credit packs…');
    await settle();
    const buy = [...container.querySelectorAll('button[aria-label^="Buy"]')] as HTMLButtonElement[];
    expect(buy.map((b) => b.getAttribute('aria-label'))).toEqual(['Buy 100 credits for €9.50', 'Buy 500 credits for €40.00']);
    await act(async () => buy[1]?.click());
    await settle();
    expect(open).not.toHaveBeenCalled();
    expect(notifications.value.map((n) => n.message)).toEqual(['Could not open the checkout in your browser.']);
    await act(async () => buy[0]?.click());
    await settle();
    expect(open).toHaveBeenCalledWith('https://pay.example/a');
    expect(container.textContent).toContain('Waiting for your payment…');
    purchase.stop();
  });

  it('says why packs could not be loaded', async () => {
    act(() => render(<PackPicker loadPacks={async () => Promise.reject({ kind: 'Network' })} />, container));
    act(() => (container.querySelector('button') as HTMLButtonElement).click());
    await settle();
    expect(container.textContent).toContain('Could not load the credit packs. Could not reach Sonvale Cloud. Check your connection.');
  });
});
