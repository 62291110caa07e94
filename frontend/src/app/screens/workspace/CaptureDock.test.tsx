import { signal } from '@preact/signals';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { IDLE_STATE, type RecordingState } from '../../../lib/capture/modes';
import { CaptureDock, type CaptureDockProps } from './CaptureDock';

describe('CaptureDock', () => {
  let container: HTMLElement;
  beforeEach(() => {
    container = document.createElement('div');
    document.body.append(container);
  });
  afterEach(() => {
    render(null, container);
    container.remove();
  });

  const show = (props: Partial<CaptureDockProps>, state: Partial<RecordingState> = {}) => {
    const { duration, ...status } = { ...IDLE_STATE, ...state };
    const all: CaptureDockProps = {
      state: status,
      elapsed: signal(duration),
      analyser: null,
      streaming: false,
      unavailable: false,
      unavailableReason: null,
      onToggle: vi.fn(() => Promise.resolve()),
      onPause: vi.fn(),
      onResume: vi.fn(),
      onConfigureAudio: vi.fn(),
      ...props,
    };
    act(() => render(<CaptureDock {...all} />, container));
    return all;
  };
  const buttons = () => [...container.querySelectorAll('button')].map((b) => [b.textContent, b.disabled]);
  const text = () => container.textContent ?? '';

  it('offers no start while an update installs, and says why', () => {
    show({ unavailable: true, unavailableReason: 'An update is in progress. You can record once it finishes.' });
    expect(buttons()).toEqual([['Start recording', true]]);
    expect(text()).toContain('Ready to record');
    expect(text()).toContain('An update is in progress. You can record once it finishes.');
  });

  it('shows the running capture with its sources, meter and warning', () => {
    const props = show(
      { unavailable: true },
      { isRecording: true, duration: 3725, audioMode: 'microphone', audioWarning: 'System audio not available: x' },
    );
    expect(container.querySelector('[data-testid="dock-state"]')?.textContent).toBe('Recording 1:02:05');
    expect(text()).toContain('Audio only · no live transcription.');
    expect(text()).toContain('Microphone only');
    expect(container.querySelector('[role="meter"]')?.getAttribute('aria-label')).toBe('Microphone level');
    // Stopping is never blocked by an update.
    expect(buttons()).toEqual([
      ['Configure audio', false],
      ['Pause recording', false],
      ['Finish and save', false],
    ]);
    act(() => (container.querySelector('.capture-dock__link') as HTMLButtonElement).click());
    expect(props.onConfigureAudio).toHaveBeenCalledOnce();
  });

  it('ignores a second press while the first start still runs', async () => {
    let finish: () => void = () => {};
    const onToggle = vi.fn(() => new Promise<void>((resolve) => (finish = resolve)));
    show({ onToggle });
    const start = container.querySelector('button') as HTMLButtonElement;
    act(() => start.click());
    act(() => start.click());
    expect(onToggle).toHaveBeenCalledOnce();
    await act(async () => finish());
    act(() => start.click());
    expect(onToggle).toHaveBeenCalledTimes(2);
  });

  it('with every source gone: no meter, the loss named', () => {
    show({}, { isRecording: true, audioMode: 'none', audioWarning: 'The recording has run out of audio sources.' });
    expect(container.querySelector('[role="meter"]')).toBeNull();
    expect(text()).toContain('No audio sources');
    expect(text()).toContain('No live transcription.');
  });
});
