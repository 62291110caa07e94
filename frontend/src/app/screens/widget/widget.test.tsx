import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CoachSuggestionMirror } from '../../../lib/api/mirror';
import { installPageBridge, type Reply } from '../../../test/fakeBridge';
import { ideaBullets, ideaCards, statusKey, widgetTimer } from './ideas';
import { WidgetPage } from './WidgetPage';

describe('widget timer and status', () => {
  it.each([
    [0, '00:00'],
    [59.99, '00:59'],
    [60, '01:00'],
    [3725.9, '62:05'],
    [6000, '100:00'],
    [Number.NaN, '00:00'],
    [-4, '00:00'],
  ])('%s s reads %s', (seconds, text) => expect(widgetTimer(seconds)).toBe(text));

  it('names the state', () => {
    expect(statusKey({ isRecording: false, isPaused: true, duration: 0 })).toBe('widget.ready');
    expect(statusKey({ isRecording: true, isPaused: false, duration: 0 })).toBe('widget.recording');
    expect(statusKey({ isRecording: true, isPaused: true, duration: 0 })).toBe('widget.paused');
  });
});

describe('ideas as bullets', () => {
  const threeSentences =
    'The client asked about the renewal price for next year. ' +
    'Offer the annual plan with the twelve percent discount agreed last week! ' +
    'Ask whether legal needs the new contract before Friday?';

  it.each([
    ['one short sentence', 'Ask about the budget.', ['Ask about the budget.']],
    ['a hyphenated word on one line is one bullet', 'Mention the follow-up call', ['Mention the follow-up call']],
    ['numbered lines lose their numbers, three kept', '1. one\n2. two\n3. three\n4. four', ['one', 'two', 'three']],
    ['marked lines with CR LF', '• first\r\n- second\r\n\r\n* third', ['first', 'second', 'third']],
    ['a marker without a blank stays', '-x\n- y', ['-x', 'y']],
    ['blank text', '   ', []],
  ])('%s', (_name, text, bullets) => expect(ideaBullets(text)).toEqual(bullets));

  it('splits a long unmarked text into sentences', () => {
    expect(threeSentences.length).toBeGreaterThanOrEqual(120);
    expect(ideaBullets(threeSentences)).toEqual([
      'The client asked about the renewal price for next year.',
      'Offer the annual plan with the twelve percent discount agreed last week!',
      'Ask whether legal needs the new contract before Friday?',
    ]);
  });

  it('keeps the first two suggestions that have text', () => {
    const s = (id: string, text: string, status = 'complete'): CoachSuggestionMirror => ({
      id,
      text,
      createdAt: 0,
      status,
    });
    expect(ideaCards([s('a', ' '), s('b', '\n')])).toEqual([]);
    expect(ideaCards([s('a', ''), s('b', 'hello', 'streaming'), s('c', 'third')])).toEqual([
      { id: 'b', streaming: true, bullets: ['hello'] },
    ]);
  });
});

describe('WidgetPage', () => {
  let container: HTMLElement;
  let page: ReturnType<typeof installPageBridge>;
  let answers: Record<string, Reply>;

  beforeEach(() => {
    answers = {};
    page = installPageBridge(({ cmd }) => answers[cmd] ?? { ok: null });
    container = document.createElement('div');
    document.body.append(container);
  });
  afterEach(() => {
    render(null, container);
    container.remove();
    page.restore();
  });

  const mount = async () => {
    await act(async () => render(<WidgetPage />, container));
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
  };
  const calls = (cmd: string) => page.socket().sentCalls().filter((call) => call.cmd === cmd);
  const sizes = () => calls('window_set_size').map((call) => ('args' in call ? call.args.height : null));
  const text = (id: string) => container.querySelector(`[data-testid="${id}"]`)?.textContent;
  const event = (name: string, payload: unknown) => act(() => page.socket().receive({ event: name, payload }));

  it('starts at the defaults when nothing was broadcast', async () => {
    await mount();
    expect(text('widget-timer')).toBe('00:00');
    expect(text('widget-status')).toBe('ready');
    expect(container.querySelector('.widget__ideas')).toBeNull();
    expect(sizes()).toEqual([132]);
    expect(calls('get_recording_state')).toHaveLength(1);
    expect(calls('get_coach_suggestions')).toHaveLength(1);
  });

  it('follows the mirrors and resizes only when the ideas come and go', async () => {
    answers.get_recording_state = { ok: { isRecording: true, isPaused: false, duration: 65 } };
    await mount();
    expect(text('widget-timer')).toBe('01:05');
    expect(text('widget-status')).toBe('recording · mic + system');
    expect(container.querySelector('.widget__record')?.getAttribute('aria-label')).toBe('Stop');

    const suggestion = (id: string, text: string) => ({ id, text, createdAt: 1, status: 'complete' });
    await event('coach:mirror', [suggestion('1', 'one'), suggestion('2', 'two'), suggestion('3', 'three')]);
    expect(container.querySelectorAll('.widget__card')).toHaveLength(2);
    await event('coach:mirror', [suggestion('1', 'changed'), suggestion('2', '')]);
    expect(container.querySelectorAll('.widget__card')).toHaveLength(1);
    await event('coach:mirror', [suggestion('1', '  ')]);
    expect(container.querySelector('.widget__ideas')).toBeNull();
    expect(sizes()).toEqual([132, 380, 132]);

    await event('recording:mirror', { isRecording: true, isPaused: true, duration: 3725.9 });
    expect(text('widget-timer')).toBe('62:05');
    expect(text('widget-status')).toBe('paused');
  });

  it('refreshes on focus; a failed or empty answer keeps the last values', async () => {
    answers.get_recording_state = { ok: { isRecording: true, isPaused: false, duration: 10 } };
    await mount();
    answers.get_recording_state = { ok: null };
    answers.get_coach_suggestions = { err: 'boom' };
    await act(() => page.socket().receive({ event: 'window:focus', payload: { label: 'widget', focused: true } }));
    await act(() => {
      window.dispatchEvent(new Event('focus'));
    });
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(calls('get_recording_state')).toHaveLength(3);
    expect(text('widget-timer')).toBe('00:10');
    // The main window's focus is not the widget's.
    await event('window:focus', { label: 'main', focused: true });
    expect(calls('get_recording_state')).toHaveLength(3);
  });

  it('asks the main window to toggle, brings it forward, and drags only from free areas', async () => {
    await mount();
    const emitted = () => page.socket().sentJson().filter((frame) => (frame as { emit?: string }).emit);
    await act(() => (container.querySelector('.widget__record') as HTMLButtonElement).click());
    expect(emitted()).toEqual([{ emit: 'global-record-toggle', payload: null }]);
    // The state changes only when the mirror comes back.
    expect(text('widget-status')).toBe('ready');

    const press = (target: Element, button = 0) =>
      target.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true, button }));
    press(container.querySelector('.widget__record') as Element);
    press(container.querySelector('.widget__timer') as Element, 2);
    expect(calls('window_start_drag')).toHaveLength(0);
    press(container.querySelector('.widget__timer') as Element);
    expect(calls('window_start_drag')).toHaveLength(1);

    // No main window: the widget still hides itself.
    answers.window_show = { err: 'no such window: main' };
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await act(() => (container.querySelector('.widget__open') as HTMLButtonElement).click());
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(calls('window_show').map((c) => ('args' in c ? c.args : null))).toEqual([{ label: 'main' }]);
    expect(calls('window_hide').map((c) => ('args' in c ? c.args : null))).toEqual([{ label: null }]);
    expect(error).toHaveBeenCalled();
  });
});
