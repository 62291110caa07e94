import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LiveSpectrum } from './LiveSpectrum';
import { canDrawInWorker, spectrumPainter, type BarContext, type SpectrumMessage } from './spectrum';

const CHROMIUM = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/138.0.0.0 Safari/537.36';
const WEBKIT_GTK = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15';

/** A 2D context that writes down what was drawn: one line per clear and per bar. */
function recordingContext() {
  const drawn: string[] = [];
  const context = {
    fillStyle: '' as BarContext['fillStyle'],
    globalAlpha: 1,
    clearRect: (x: number, y: number, w: number, h: number) => drawn.push(`clear ${x} ${y} ${w} ${h}`),
    fillRect(x: number, y: number, w: number, h: number) {
      drawn.push(`bar ${String(this.fillStyle)} ${this.globalAlpha.toFixed(4)} ${x} ${y.toFixed(4)} ${w} ${h.toFixed(4)}`);
    },
  };
  return { context: context as unknown as CanvasRenderingContext2D, drawn };
}

class FakeWorker {
  static made: FakeWorker[] = [];
  readonly posted: Array<{ message: SpectrumMessage; transfer: Transferable[] }> = [];
  terminated = false;
  onerror: ((event: Event) => void) | null = null;
  constructor(readonly url: URL | string) {
    FakeWorker.made.push(this);
  }
  postMessage(message: SpectrumMessage, transfer: Transferable[] = []) {
    if (this.terminated) throw new Error('posted to a terminated worker');
    // What is not handed over reaches the worker as a copy made at the post.
    const copied = message.type === 'bars' && transfer.length === 0 ? { ...message, levels: message.levels.slice() } : message;
    this.posted.push({ message: copied, transfer });
  }
  terminate() {
    this.terminated = true;
  }
}

/** Stands in for the canvas the element hands over: only its size and context matter here. */
function fakeOffscreen() {
  const recorded = recordingContext();
  const canvas = { width: 300, height: 150, getContext: () => recorded.context };
  return { canvas, drawn: recorded.drawn };
}

// Decibels per bin that vary from bin to bin and from frame to frame.
function fakeAnalyser(): AnalyserNode {
  let call = 0;
  return {
    frequencyBinCount: 256,
    getFloatFrequencyData(into: Float32Array) {
      call += 1;
      for (let i = 0; i < into.length; i += 1) into[i] = -100 + ((i * 7 + call * 13) % 70);
    },
  } as unknown as AnalyserNode;
}

describe('LiveSpectrum', () => {
  let container: HTMLElement;
  let frames: Map<number, FrameRequestCallback>;
  let nextFrame: number;
  let resizeCallbacks: Array<() => void>;
  let offscreens: ReturnType<typeof fakeOffscreen>[];
  let boxWidth: number;

  beforeEach(() => {
    container = document.createElement('div');
    document.body.append(container);
    frames = new Map();
    nextFrame = 1;
    resizeCallbacks = [];
    offscreens = [];
    boxWidth = 480;
    FakeWorker.made = [];
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((callback) => {
      frames.set(nextFrame, callback);
      return nextFrame++;
    });
    vi.spyOn(window, 'cancelAnimationFrame').mockImplementation((id) => void frames.delete(id));
    vi.stubGlobal(
      'ResizeObserver',
      class {
        constructor(private readonly callback: () => void) {
          resizeCallbacks.push(callback);
        }
        observe() {}
        disconnect() {
          resizeCallbacks = resizeCallbacks.filter((c) => c !== this.callback);
        }
      },
    );
    vi.stubGlobal('devicePixelRatio', 2);
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockImplementation(() => boxWidth);
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(64);
  });
  afterEach(() => {
    render(null, container);
    container.remove();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
    delete (HTMLCanvasElement.prototype as { transferControlToOffscreen?: unknown }).transferControlToOffscreen;
  });

  /** Lets the canvas be handed to a worker, as a web view with offscreen canvases does. */
  const offerWorkers = (userAgent = CHROMIUM) => {
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(userAgent);
    vi.stubGlobal('Worker', FakeWorker);
    (HTMLCanvasElement.prototype as { transferControlToOffscreen?: unknown }).transferControlToOffscreen = function () {
      const offscreen = fakeOffscreen();
      offscreens.push(offscreen);
      return offscreen.canvas;
    };
  };
  const mainThreadDrawing = () => {
    const recorded = recordingContext();
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(recorded.context as never);
    return recorded.drawn;
  };
  const runFrames = (times: number[]) => {
    for (const time of times) {
      const due = [...frames.values()];
      frames.clear();
      for (const callback of due) callback(time);
    }
  };
  const show = (analyser: AnalyserNode | null, isPaused = false) =>
    act(() => render(<LiveSpectrum analyser={analyser} audioData={null} isPaused={isPaused} />, container));
  const canvas = () => container.querySelector('canvas') as HTMLCanvasElement;

  it('draws the same bars in the worker as on the main thread, at the device pixel size', () => {
    const times = [16, 33, 50, 66];

    const mainDrawn = mainThreadDrawing();
    show(fakeAnalyser());
    runFrames(times);
    expect(canvas().width).toBe(960);
    expect(canvas().height).toBe(128);
    render(null, container);
    vi.mocked(HTMLCanvasElement.prototype.getContext).mockRestore();

    offerWorkers();
    const getContext = vi.spyOn(HTMLCanvasElement.prototype, 'getContext');
    show(fakeAnalyser());
    runFrames(times);
    expect(getContext).not.toHaveBeenCalled();
    const [worker] = FakeWorker.made;
    const paint = spectrumPainter();
    for (const { message } of worker!.posted) paint(message);

    expect(mainDrawn).toHaveLength(times.length * 97);
    expect(offscreens[0]!.drawn).toEqual(mainDrawn);
    expect(offscreens[0]!.canvas).toMatchObject({ width: 960, height: 128 });
  });

  it('hands the canvas over once, sends each frame its bars and the colour only when it changes', () => {
    offerWorkers();
    show(fakeAnalyser());
    runFrames([16, 33, 50]);
    const [worker] = FakeWorker.made;
    expect(FakeWorker.made).toHaveLength(1);
    const types = worker!.posted.map(({ message }) => message.type);
    expect(types).toEqual(['canvas', 'size', 'bars', 'bars', 'bars']);
    expect(worker!.posted[0]!.transfer).toEqual([offscreens[0]!.canvas]);
    const bars = worker!.posted.slice(2);
    // Each frame's levels are copied by the post: the smoothed bars the page keeps are not handed over.
    for (const { transfer } of bars) expect(transfer).toEqual([]);
    const levels = bars.map(({ message }) => Array.from((message as { levels: Float32Array }).levels));
    expect(levels[0]).not.toEqual(levels[2]);
    expect(bars.map(({ message }) => 'colour' in message)).toEqual([true, false, false]);

    // A theme change while recording reaches the worker with the next look-up.
    let colour = 'rgb(1, 2, 3)';
    vi.spyOn(window, 'getComputedStyle').mockImplementation(() => ({ color: colour }) as CSSStyleDeclaration);
    runFrames(Array.from({ length: 60 }, (_, i) => 66 + i * 16));
    colour = 'rgb(4, 5, 6)';
    runFrames(Array.from({ length: 60 }, (_, i) => 1066 + i * 16));
    const colours = worker!.posted.flatMap(({ message }) => (message.type === 'bars' && message.colour ? [message.colour] : []));
    expect(colours.slice(1)).toEqual(['rgb(1, 2, 3)', 'rgb(4, 5, 6)']);

    boxWidth = 240;
    resizeCallbacks.forEach((callback) => callback());
    expect(worker!.posted.at(-1)!.message).toEqual({ type: 'size', width: 480, height: 128 });
  });

  it('ends the frame loop and the worker when it goes away, and starts a new worker for the next recording', () => {
    offerWorkers();
    show(fakeAnalyser());
    runFrames([16]);
    const [first] = FakeWorker.made;
    // A new recording brings a new analyser: the same worker goes on drawing.
    show(fakeAnalyser());
    runFrames([33]);
    expect(FakeWorker.made).toHaveLength(1);
    expect(frames.size).toBe(1);

    act(() => render(null, container));
    expect(first!.terminated).toBe(true);
    expect(frames.size).toBe(0);

    show(fakeAnalyser());
    runFrames([50]);
    expect(FakeWorker.made).toHaveLength(2);
    expect(FakeWorker.made[1]!.posted.at(-1)!.message.type).toBe('bars');
  });

  it('draws on a fresh canvas on the main thread when the worker fails', async () => {
    offerWorkers();
    show(fakeAnalyser());
    runFrames([16]);
    const handedOver = canvas();
    const [worker] = FakeWorker.made;
    const mainDrawn = mainThreadDrawing();

    const failure = new Event('error', { cancelable: true });
    act(() => worker!.onerror!(failure));
    await act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));
    runFrames([33]);

    expect(failure.defaultPrevented).toBe(true);
    expect(worker!.terminated).toBe(true);
    expect(canvas()).not.toBe(handedOver);
    expect(FakeWorker.made).toHaveLength(1);
    expect(mainDrawn.filter((line) => line.startsWith('bar'))).toHaveLength(96);
    expect(canvas().width).toBe(960);
  });

  it('fails the worker when the handed-over canvas cannot be drawn on', () => {
    const paint = spectrumPainter();
    const canvas = { width: 1, height: 1, getContext: () => null } as unknown as OffscreenCanvas;
    expect(() => paint({ type: 'canvas', canvas })).toThrow(/no 2D context/);
  });

  it('stays on the main thread in WebKit, workers or not', () => {
    offerWorkers(WEBKIT_GTK);
    const drawn = mainThreadDrawing();
    show(null, true);
    runFrames([16]);
    expect(FakeWorker.made).toHaveLength(0);
    expect(offscreens).toHaveLength(0);
    expect(drawn.filter((line) => line.startsWith('bar'))).toHaveLength(96);
  });

  it('stays on the main thread where there are no workers', () => {
    (HTMLCanvasElement.prototype as { transferControlToOffscreen?: unknown }).transferControlToOffscreen = () => {
      throw new Error('must not be handed over');
    };
    const drawn = mainThreadDrawing();
    show(null, true);
    runFrames([16]);
    expect(drawn.filter((line) => line.startsWith('bar'))).toHaveLength(96);
  });
});

describe('canDrawInWorker', () => {
  it.each([
    ['Chromium', CHROMIUM, true],
    ['headless Chromium', 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/138.0.0.0 Safari/537.36', true],
    ['Firefox', 'Mozilla/5.0 (X11; Linux x86_64; rv:140.0) Gecko/20100101 Firefox/140.0', true],
    ['WebKitGTK', WEBKIT_GTK, false],
    ['Safari', 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15', false],
  ])('%s', (_name, userAgent, expected) => {
    expect(canDrawInWorker(userAgent)).toBe(expected);
  });
});
