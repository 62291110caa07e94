import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Recording } from '../../../lib/api/recordings';
import { installPageBridge, type Reply } from '../../../test/fakeBridge';
import { RecordingView, type RecordingViewProps } from './RecordingView';
import type { TranscriptionLogEntry } from './recordingText';

const base: Recording = {
  id: 'r1',
  title: 'Weekly sync',
  date: '2026-03-17T09:05:00+00:00',
  duration: 100,
  filePath: '/home/u/Sonvale/Recordings/r1.wav',
  transcription: 'hello world',
  utterances: [
    { speaker: 1, start: 0, end: 4, text: 'Good morning <b>all</b>' },
    { start: 10, end: 20, text: 'Second line' },
  ],
  size: 10,
};

const tick = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));

describe('RecordingView', () => {
  let container: HTMLElement;
  let page: ReturnType<typeof installPageBridge>;
  let answers: Record<string, Reply>;
  let clipboard: string[];

  beforeEach(() => {
    answers = { get_waveform_peaks: { ok: { mins: [-0.5, -0.1, 0, -1], maxs: [0.5, 0.1, 0, 1], duration: 100, sample_rate: 48000, channels: 1 } } };
    page = installPageBridge(({ cmd }) => answers[cmd] ?? { ok: null });
    clipboard = [];
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: { writeText: vi.fn(async (text: string) => void clipboard.push(text)) },
    });
    vi.spyOn(HTMLMediaElement.prototype, 'play').mockResolvedValue(undefined);
    vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {});
    container = document.createElement('div');
    document.body.append(container);
  });
  afterEach(() => {
    render(null, container);
    container.remove();
    page.restore();
  });

  const mount = async (over: Partial<RecordingViewProps> = {}) => {
    const props: RecordingViewProps = {
      recording: base,
      log: [],
      retitling: false,
      transcribing: false,
      summaryTemplate: '{title}: {transcript}',
      onDelete: vi.fn(),
      onTranscribe: vi.fn(),
      onRename: vi.fn(),
      onReTitle: vi.fn(),
      onOpenSummary: vi.fn(),
      ...over,
    };
    await act(async () => render(<RecordingView {...props} />, container));
    await tick();
    return props;
  };
  const full = () => container.querySelector('[data-testid="actions-full"]') as HTMLElement;
  const button = (scope: Element, text: string) =>
    [...scope.querySelectorAll('button')].find((b) => b.textContent?.startsWith(text)) as HTMLButtonElement;
  const calls = (cmd: string) => page.socket().sentCalls().filter((call) => call.cmd === cmd);
  const rows = () => [...container.querySelectorAll('.transcript__row')];
  const currentRows = () => rows().flatMap((row, i) => (row.getAttribute('aria-current') === 'true' ? [i] : []));
  const playTo = (seconds: number) =>
    act(() => {
      const audio = container.querySelector('audio') as HTMLAudioElement;
      Object.defineProperty(audio, 'currentTime', { configurable: true, writable: true, value: seconds });
      audio.dispatchEvent(new Event('timeupdate'));
    });

  it('plays the file through the asset route, draws its peaks once and follows the playhead', async () => {
    await mount();
    const audio = container.querySelector('audio') as HTMLAudioElement;
    expect(audio.getAttribute('preload')).toBe('metadata');
    expect(audio.getAttribute('src')).toBe(`${window.location.origin}/asset/${encodeURIComponent(base.filePath)}`);
    expect(calls('get_waveform_peaks').map((c) => ('args' in c ? c.args : null))).toEqual([
      { filePath: base.filePath, buckets: 400 },
    ]);
    const slider = container.querySelector('[role="slider"]') as HTMLElement;
    expect(slider.getAttribute('aria-label')).toBe('Progress bar');
    expect(slider.getAttribute('aria-valuemax')).toBe('100');
    expect(container.querySelectorAll('path.player__bars')).toHaveLength(2);

    // Text stays text.
    expect(rows()[0]?.textContent).toBe('00:00SP 1Good morning <b>all</b>');
    expect(container.querySelector('b')).toBeNull();

    await playTo(4.2);
    expect(currentRows()).toEqual([0]);
    await playTo(7);
    expect(currentRows()).toEqual([]);
    await playTo(15);
    expect(currentRows()).toEqual([1]);
    expect(slider.getAttribute('aria-valuenow')).toBe('15');

    vi.spyOn(slider, 'getBoundingClientRect').mockReturnValue({ left: 100, width: 400 } as DOMRect);
    await act(() => {
      slider.dispatchEvent(new MouseEvent('click', { bubbles: true, clientX: 100 + 20 }));
    });
    expect(audio.currentTime).toBe(5);
    expect(container.querySelector('[data-testid="player-time"]')?.textContent).toBe('0:05');

    await act(() => (rows()[1] as HTMLElement).click());
    expect(audio.currentTime).toBe(10);
    expect(currentRows()).toEqual([1]);

    await act(() => button(container, '1.5×').click());
    expect(audio.playbackRate).toBe(1.5);
    await act(() => (container.querySelector('[aria-label="Back 10 seconds"]') as HTMLButtonElement).click());
    await act(() => (container.querySelector('[aria-label="Back 10 seconds"]') as HTMLButtonElement).click());
    expect(audio.currentTime).toBe(0);
  });

  it('without peaks shows no bars and still plays; a refused play only reaches the console', async () => {
    answers.get_waveform_peaks = { err: 'not a wav' };
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await mount({ recording: { ...base, duration: 0 } });
    expect(container.querySelector('.player__wave path')).toBeNull();
    expect(container.querySelector('.player__playhead')).toBeNull();
    expect(warn).toHaveBeenCalled();

    // A duration of 0: clicking the waveform seeks nowhere.
    const audio = container.querySelector('audio') as HTMLAudioElement;
    const slider = container.querySelector('[role="slider"]') as HTMLElement;
    vi.spyOn(slider, 'getBoundingClientRect').mockReturnValue({ left: 0, width: 400 } as DOMRect);
    await act(() => {
      slider.dispatchEvent(new MouseEvent('click', { bubbles: true, clientX: 200 }));
    });
    expect(audio.currentTime).toBe(0);

    vi.mocked(HTMLMediaElement.prototype.play).mockRejectedValueOnce(new Error('NotSupportedError'));
    const play = container.querySelector('[aria-label="Play/Pause"]') as HTMLButtonElement;
    await act(() => play.click());
    await tick();
    expect(error).toHaveBeenCalledWith('[player] playback refused:', expect.any(Error));
    expect(play.getAttribute('data-playing')).toBe('false');
    await act(() => play.click());
    await tick();
    expect(play.getAttribute('data-playing')).toBe('true');
  });

  it('renames on a real change only', async () => {
    const props = await mount();
    const rename = async (text: string, key = 'Enter') => {
      await act(() => {
        container.querySelector('h1')?.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
      });
      const input = container.querySelector('input') as HTMLInputElement;
      expect(document.activeElement).toBe(input);
      await act(() => {
        input.value = text;
        input.dispatchEvent(new Event('input', { bubbles: true }));
        input.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
      });
      // Enter and Escape blur the field; jsdom needs the blur sent.
      await act(() => {
        input.dispatchEvent(new FocusEvent('blur'));
      });
    };
    await rename('   ');
    await rename('Weekly sync');
    await rename('Other', 'Escape');
    expect(props.onRename).not.toHaveBeenCalled();
    expect(container.querySelector('h1')?.textContent).toBe('Weekly sync');
    await rename('  Planning  ');
    expect(props.onRename).toHaveBeenCalledWith('r1', 'Planning');
  });

  it('offers the actions: copy, prompt, summary, folder and a confirmed delete', async () => {
    const props = await mount({ recording: { ...base, utterances: [], transcription: '  plain  ' } });
    // No utterances: a read-only box, the "not transcribed" badge and the transcribe action.
    const box = container.querySelector('textarea') as HTMLTextAreaElement;
    expect(box.readOnly).toBe(true);
    expect(box.value).toBe('  plain  ');
    expect(container.querySelector('.badge')?.textContent).toBe('not transcribed');
    await act(() => button(full(), 'Transcribe').click());
    expect(props.onTranscribe).toHaveBeenCalledOnce();

    await act(() => button(full(), 'Copy transcript').click());
    await tick();
    expect(clipboard).toEqual(['plain']);
    expect(button(full(), 'Copied')).toBeDefined();
    await act(() => button(full(), 'Copy prompt').click());
    await tick();
    expect(clipboard[1]).toBe('Weekly sync: plain');

    await act(() => button(full(), 'Summary').click());
    expect(props.onOpenSummary).toHaveBeenCalledWith(expect.objectContaining({ id: 'r1' }));
    await act(() => button(full(), 'Show in folder').click());
    expect(calls('open_recordings_folder').map((c) => ('args' in c ? c.args : null))).toEqual([{ recordingId: 'r1' }]);

    await act(() => (full().querySelector('[aria-label="Delete recording"]') as HTMLButtonElement).click());
    const dialog = document.querySelector('[role="alertdialog"]') as HTMLElement;
    expect(dialog.textContent).toContain('"Weekly sync" will be permanently deleted');
    expect(props.onDelete).not.toHaveBeenCalled();
    await act(() => button(dialog, 'Delete').click());
    expect(props.onDelete).toHaveBeenCalledWith('r1');
    expect(document.querySelector('[role="alertdialog"]')).toBeNull();
  });

  it('without a transcript, nothing to copy; the narrow menu closes on its acting items', async () => {
    const props = await mount({ recording: { ...base, utterances: [], transcription: null } });
    expect(button(full(), 'Copy transcript').disabled).toBe(true);
    expect(button(full(), 'Copy prompt').disabled).toBe(true);
    expect(container.querySelector('[aria-label="Regenerate the title from the transcript"]')).toBeNull();
    await act(() => (container.querySelector('[aria-label="Open recording actions"]') as HTMLButtonElement).click());
    const menu = () => container.querySelector('[data-testid="actions-menu"]');
    expect([...(menu()?.querySelectorAll('button') ?? [])].map((b) => b.textContent)).toEqual([
      'Copy transcript',
      'Summary',
      'Copy executive prompt',
      'Transcribe',
      'Logs',
      'Show in folder',
      'Delete',
    ]);
    await act(() => button(menu() as Element, 'Summary').click());
    expect(menu()).toBeNull();
    expect(props.onOpenSummary).toHaveBeenCalledOnce();
  });

  it('opens the log by itself on a new error, counts errors and copies the log', async () => {
    const entry = (id: string, level: TranscriptionLogEntry['level'], over: Partial<TranscriptionLogEntry> = {}): TranscriptionLogEntry => ({
      id,
      createdAt: '2026-03-17T09:05:00.000Z',
      level,
      source: 'offline',
      recordingId: 'r1',
      phase: 'request',
      message: `message ${id}`,
      ...over,
    });
    const props = await mount({ log: [entry('1', 'info'), entry('x', 'error', { recordingId: 'other' })] });
    expect(container.querySelector('[data-testid="log-panel"]')).toBeNull();
    expect(button(full(), 'Logs').textContent).toBe('Logs');

    await act(() => render(<RecordingView {...props} log={[entry('2', 'error', { details: '<i>x</i>' }), entry('1', 'info')]} />, container));
    const panel = container.querySelector('[data-testid="log-panel"]') as HTMLElement;
    expect(panel.textContent).toContain('2 events · 1 errors');
    expect(panel.querySelector('pre')?.textContent).toBe('<i>x</i>');
    expect(button(full(), 'Logs').textContent).toBe('Logs (1)');
    await act(() => button(panel, 'Copy').click());
    await tick();
    expect(clipboard[0]?.split('\n\n---\n\n')).toHaveLength(2);
    await act(() => (panel.querySelector('[aria-label="Close transcription log"]') as HTMLButtonElement).click());
    expect(container.querySelector('[data-testid="log-panel"]')).toBeNull();
  });
});
