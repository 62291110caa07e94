import { signal } from '@preact/signals';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import '../../../test/pointerEvents';
import { WIDTH_STORAGE_KEY } from './layout';
import { Workspace, type WorkspaceProps } from './Workspace';

describe('Workspace', () => {
  let container: HTMLElement;
  let areaWidth = 1200;

  beforeEach(() => {
    window.localStorage.clear();
    areaWidth = 1200;
    container = document.createElement('div');
    document.body.append(container);
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      const width = this.classList.contains('workspace') ? areaWidth : 0;
      return { width, height: 0, left: 0, top: 0, right: width, bottom: 0, x: 0, y: 0, toJSON: () => ({}) } as DOMRect;
    });
  });
  afterEach(() => {
    render(null, container);
    container.remove();
  });

  const regions = (over: Partial<WorkspaceProps> = {}): WorkspaceProps => ({
    view: 'meeting',
    recording: { isRecording: false, isPaused: false },
    elapsed: signal(0),
    selectedId: null,
    activeWikiName: null,
    onBackToLive: vi.fn(),
    liveView: <p>live</p>,
    knowledgeView: <p>wikis</p>,
    consultationView: <p>consult</p>,
    playbackView: <p>playback</p>,
    readyView: <p>ready</p>,
    copilotPanel: <p>tavrel</p>,
    copilotPanelState: 'open',
    ...over,
  });
  const show = (over: Partial<WorkspaceProps> = {}) => act(() => render(<Workspace {...regions(over)} />, container));
  const visible = () =>
    [...container.querySelectorAll<HTMLElement>('.workspace__region')]
      .filter((region) => !region.hidden)
      .map((region) => region.textContent);
  const handle = () => container.querySelector<HTMLElement>('[role="separator"]') as HTMLElement;
  const width = () => Number(handle().getAttribute('aria-valuenow'));
  const panelWidth = () => (container.querySelector('.workspace__panel') as HTMLElement).style.width;
  const resize = (to: number) =>
    act(() => {
      areaWidth = to;
      window.dispatchEvent(new Event('resize'));
    });
  const pointer = (type: string, clientX: number, button = 0) =>
    act(() => {
      handle().dispatchEvent(new MouseEvent(type, { bubbles: true, clientX, button }));
    });
  const key = (keyName: string, shiftKey = false) =>
    act(() => {
      handle().dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, key: keyName, shiftKey }));
    });

  it.each([
    ['idle', {}, ['ready']],
    ['recording', { recording: { isRecording: true, isPaused: false, duration: 5 } }, ['live']],
    ['a selection', { selectedId: 'r1' }, ['playback']],
    ['the wikis screen', { view: 'knowledge' as const }, ['wikis']],
    ['the consultation', { view: 'consultation' as const }, ['consult']],
    ['the consultation with a selection', { view: 'consultation' as const, selectedId: 'r1' }, ['playback']],
    ['the wikis screen while recording', { view: 'knowledge' as const, recording: { isRecording: true, isPaused: false, duration: 5 } }, ['wikis']],
  ])('shows the right region for %s', (_name, over, shown) => {
    show(over);
    expect(visible()).toEqual(shown);
  });

  it('keeps the live view mounted behind a selected recording, with the live bar', () => {
    const onBackToLive = vi.fn();
    show({ recording: { isRecording: true, isPaused: true }, elapsed: signal(65), selectedId: 'r1', activeWikiName: 'Sales', onBackToLive });
    expect(visible()).toEqual(['playback']);
    expect(container.textContent).toContain('live');
    const bar = container.querySelector('[data-testid="live-bar"]') as HTMLElement;
    expect(bar.textContent).toContain('Recording paused · 01:05 · Active wiki: Sales');
    act(() => (bar.querySelector('button') as HTMLButtonElement).click());
    expect(onBackToLive).toHaveBeenCalledOnce();
  });

  it('hides the column on the wikis screen and when Tavrel is off; no handle while collapsed', () => {
    show({ view: 'knowledge' });
    expect(container.querySelector('.workspace__panel')).toBeNull();
    show({ copilotPanelState: 'hidden' });
    expect(container.querySelector('.workspace__panel')).toBeNull();
    show({ copilotPanelState: 'collapsed' });
    expect(container.querySelector('.workspace__panel')).not.toBeNull();
    expect(container.querySelector('[role="separator"]')).toBeNull();
  });

  it('shrinks with a narrow window without touching the stored preference', () => {
    window.localStorage.setItem(WIDTH_STORAGE_KEY, '600');
    areaWidth = 1200;
    show();
    expect(width()).toBe(600);
    expect(panelWidth()).toBe('600px');
    expect(handle().getAttribute('aria-valuemin')).toBe('340');
    expect(handle().getAttribute('aria-valuemax')).toBe('750');
    resize(600);
    expect(width()).toBe(340);
    resize(1000);
    expect(width()).toBe(600);
    expect(window.localStorage.getItem(WIDTH_STORAGE_KEY)).toBe('600');
  });

  it('drags with the primary button: release stores, cancel restores and stores nothing', () => {
    show();
    expect(width()).toBe(420);
    pointer('pointerdown', 800, 2);
    pointer('pointermove', 700);
    expect(width()).toBe(420);

    pointer('pointerdown', 800);
    expect(container.querySelector('.workspace')?.getAttribute('data-resizing')).toBe('true');
    expect(document.activeElement).toBe(handle());
    pointer('pointermove', 700);
    expect(width()).toBe(520);
    pointer('pointermove', 0);
    expect(width()).toBe(750);
    pointer('pointerup', 0);
    expect(window.localStorage.getItem(WIDTH_STORAGE_KEY)).toBe('750');

    pointer('pointerdown', 500);
    pointer('pointermove', 900);
    expect(width()).toBe(350);
    pointer('pointercancel', 900);
    expect(width()).toBe(750);
    expect(window.localStorage.getItem(WIDTH_STORAGE_KEY)).toBe('750');
    expect(container.querySelector('.workspace')?.getAttribute('data-resizing')).toBeNull();
  });

  it('stores the width when the panel closes in the middle of a drag', () => {
    show();
    pointer('pointerdown', 800);
    pointer('pointermove', 750);
    show({ copilotPanelState: 'collapsed' });
    expect(window.localStorage.getItem(WIDTH_STORAGE_KEY)).toBe('470');
  });

  it('answers the keys and the double click, storing each change', () => {
    window.localStorage.setItem(WIDTH_STORAGE_KEY, '700');
    show();
    key('ArrowLeft', true);
    expect(width()).toBe(750);
    expect(window.localStorage.getItem(WIDTH_STORAGE_KEY)).toBe('750');
    key('ArrowRight');
    expect(width()).toBe(730);
    key('Home');
    expect(width()).toBe(340);
    key('End');
    expect(width()).toBe(750);
    act(() => {
      handle().dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    });
    expect(width()).toBe(420);
    expect(window.localStorage.getItem(WIDTH_STORAGE_KEY)).toBe('420');
  });
});
