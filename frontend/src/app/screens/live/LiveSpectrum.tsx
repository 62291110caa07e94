// The live spectrum: 96 bars of the mixed audio's frequency data, redrawn on
// every animation frame at the device's pixel ratio. The analyser is read on
// the main thread; where the web view can hand a canvas to a worker safely
// the bars are drawn there, so that painting the canvas costs the page
// nothing, and otherwise here. The frame loop, the resize watch and the
// worker end when the canvas goes away.

import { useEffect, useRef, useState } from 'preact/hooks';
import { everyFrame } from '../../../lib/frames/everyFrame';
import { BARS, barLevels, canDrawInWorker, drawBars, FALLBACK_COLOUR, type SpectrumMessage } from './spectrum';

export interface LiveSpectrumProps {
  analyser: AnalyserNode | null;
  audioData: Float32Array | null;
  isPaused: boolean;
}

/** Where the bars are drawn. */
interface SpectrumSurface {
  resize(width: number, height: number): void;
  draw(levels: Float32Array, colour: string): void;
  close(): void;
}

function mainThreadSurface(canvas: HTMLCanvasElement): SpectrumSurface | null {
  const context = canvas.getContext('2d');
  if (!context) return null;
  return {
    resize(width, height) {
      canvas.width = width;
      canvas.height = height;
    },
    draw: (levels, colour) => drawBars(context, levels, canvas.width, canvas.height, colour),
    close() {},
  };
}

/** The canvas handed to a worker, or null where workers or offscreen canvases are missing or unsafe. */
function workerSurface(canvas: HTMLCanvasElement, onFailure: () => void): SpectrumSurface | null {
  if (typeof Worker === 'undefined' || typeof canvas.transferControlToOffscreen !== 'function') return null;
  if (!canDrawInWorker(navigator.userAgent)) return null;
  let worker: Worker;
  try {
    worker = new Worker(new URL('./spectrum.worker.ts', import.meta.url), { type: 'module' });
  } catch {
    return null;
  }
  let offscreen: OffscreenCanvas;
  try {
    offscreen = canvas.transferControlToOffscreen();
  } catch {
    worker.terminate();
    return null;
  }
  worker.onerror = (event) => {
    event.preventDefault();
    worker.terminate();
    onFailure();
  };
  const post = (message: SpectrumMessage, transfer: Transferable[]) => worker.postMessage(message, transfer);
  post({ type: 'canvas', canvas: offscreen }, [offscreen]);
  let colourSent: string | null = null;
  return {
    resize: (width, height) => post({ type: 'size', width, height }, []),
    draw(levels, colour) {
      // Copied by the post itself: for 96 floats that costs less than a fresh
      // buffer handed over every frame.
      const message: SpectrumMessage = { type: 'bars', levels };
      if (colour !== colourSent) {
        message.colour = colour;
        colourSent = colour;
      }
      post(message, []);
    },
    close: () => worker.terminate(),
  };
}

export function LiveSpectrum({ analyser, audioData, isPaused }: LiveSpectrumProps) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const surfaceRef = useRef<SpectrumSurface | null>(null);
  const paused = useRef(isPaused);
  paused.current = isPaused;
  // A canvas handed to a worker cannot be drawn here any more: when the
  // worker fails, a fresh canvas drawn on the main thread takes its place.
  const [mainThreadOnly, setMainThreadOnly] = useState(false);

  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    const surface =
      (mainThreadOnly ? null : workerSurface(canvas, () => setMainThreadOnly(true))) ?? mainThreadSurface(canvas);
    if (!surface) return;
    surfaceRef.current = surface;
    const resize = () => {
      const ratio = window.devicePixelRatio || 1;
      surface.resize(Math.max(1, Math.round(canvas.clientWidth * ratio)), Math.max(1, Math.round(canvas.clientHeight * ratio)));
    };
    resize();
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(resize);
    observer?.observe(canvas);
    return () => {
      observer?.disconnect();
      surface.close();
      if (surfaceRef.current === surface) surfaceRef.current = null;
    };
  }, [mainThreadOnly]);

  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas || !surfaceRef.current) return;
    const smoothed = new Float32Array(BARS);
    const fresh = analyser ? new Float32Array(analyser.frequencyBinCount) : null;
    let colour = getComputedStyle(canvas).color || FALLBACK_COLOUR;
    let frames = 0;
    return everyFrame((time) => {
      // The theme may change while recording; the colour is looked up again now and then.
      if (++frames % 60 === 0) colour = getComputedStyle(canvas).color || FALLBACK_COLOUR;
      if (analyser && fresh) analyser.getFloatFrequencyData(fresh);
      surfaceRef.current?.draw(barLevels(fresh ?? audioData, paused.current, time, smoothed), colour);
    });
  }, [analyser, audioData, mainThreadOnly]);

  return (
    <canvas
      key={mainThreadOnly ? 'main' : 'offscreen'}
      ref={canvasRef}
      class="live-spectrum"
      aria-hidden="true"
      data-testid="live-spectrum"
    />
  );
}
