// The live spectrum's bars: their levels, read from the analyser on the main
// thread, and their drawing, done on the main thread or in the spectrum's
// worker on a canvas handed over to it. This module is shared by both, so it
// imports nothing of the page.

export const BARS = 96;
export const FALLBACK_COLOUR = '#cfff50';

/**
 * Whether this engine may draw the bars in a worker. WebKit's web process
 * (WebKitGTK 2.50) crashed within two minutes of recording in most runs
 * while a worker drew on a handed-over canvas, and the recording ended with
 * the page; it did not with the bars drawn on the main thread. WebKit draws
 * them there.
 */
export function canDrawInWorker(userAgent: string): boolean {
  const webKit = /AppleWebKit\//.test(userAgent) && !/(?:Chrome|Chromium|CriOS)\//.test(userAgent);
  return !webKit;
}

/** Bar heights of the spectrum: one smoothing step of each of the 96 bars. */
export function barLevels(
  data: ArrayLike<number> | null,
  paused: boolean,
  timeMs: number,
  smoothed: Float32Array,
): Float32Array {
  const bins = data?.length ?? 0;
  for (let i = 0; i < BARS; i += 1) {
    let level: number;
    if (bins > 0) {
      const db = (data as ArrayLike<number>)[Math.floor((i / BARS) * bins)] as number;
      level = Math.min(1, Math.max(0, (db + 100) / 70));
      if (!Number.isFinite(level)) level = 0;
    } else {
      level = 0.05 + 0.05 * Math.sin(timeMs / 600 + 0.3 * i);
    }
    if (paused) level *= 0.2;
    smoothed[i] = 0.72 * (smoothed[i] as number) + 0.28 * level;
  }
  return smoothed;
}

/** What a 2D context of either canvas kind offers the bars. */
export type BarContext = Pick<
  CanvasRenderingContext2D,
  'clearRect' | 'fillRect' | 'fillStyle' | 'globalAlpha'
>;

/** Clears the canvas and draws the bars, centred vertically, more opaque the higher they are. */
export function drawBars(context: BarContext, levels: ArrayLike<number>, width: number, height: number, colour: string): void {
  context.clearRect(0, 0, width, height);
  context.fillStyle = colour;
  const step = width / BARS;
  const barWidth = Math.max(1, step / 2);
  for (let i = 0; i < BARS; i += 1) {
    const level = levels[i] as number;
    const barHeight = Math.max(2, level * 0.9 * height);
    context.globalAlpha = 0.5 + 0.5 * level;
    context.fillRect(i * step, (height - barHeight) / 2, barWidth, barHeight);
  }
  context.globalAlpha = 1;
}

/** The messages the page sends to the spectrum's worker. */
export type SpectrumMessage =
  | { type: 'canvas'; canvas: OffscreenCanvas }
  | { type: 'size'; width: number; height: number }
  /** One frame's bars; the colour only when it changed. */
  | { type: 'bars'; levels: Float32Array; colour?: string };

/** The surface that the handed-over canvas needs of its holder. */
export interface OffscreenSurface {
  width: number;
  height: number;
  getContext(kind: '2d'): BarContext | null;
}

/** The worker's side: keeps the canvas, its size and colour, and draws each frame's bars. */
export function spectrumPainter(): (message: SpectrumMessage) => void {
  let canvas: OffscreenSurface | null = null;
  let context: BarContext | null = null;
  let colour = FALLBACK_COLOUR;
  return (message) => {
    switch (message.type) {
      case 'canvas':
        canvas = message.canvas as unknown as OffscreenSurface;
        context = canvas.getContext('2d');
        // Thrown in the worker, this reaches the page as the worker's error,
        // and the page draws the bars itself on a fresh canvas.
        if (!context) throw new Error('the handed-over canvas has no 2D context');
        break;
      case 'size':
        if (!canvas) return;
        canvas.width = message.width;
        canvas.height = message.height;
        break;
      case 'bars':
        if (message.colour !== undefined) colour = message.colour;
        if (canvas && context) drawBars(context, message.levels, canvas.width, canvas.height, colour);
        break;
    }
  };
}
