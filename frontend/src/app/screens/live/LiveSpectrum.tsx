// The live spectrum: 96 bars of the mixed audio's frequency data, redrawn on
// every animation frame at the device's pixel ratio. The frame loop and the
// resize watch end when the canvas goes away.

import { useEffect, useRef } from 'preact/hooks';
import { BARS, barLevels } from './liveView';

export interface LiveSpectrumProps {
  analyser: AnalyserNode | null;
  audioData: Float32Array | null;
  isPaused: boolean;
}

const FALLBACK_COLOUR = '#cfff50';

export function LiveSpectrum({ analyser, audioData, isPaused }: LiveSpectrumProps) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const paused = useRef(isPaused);
  paused.current = isPaused;

  useEffect(() => {
    const canvas = canvasRef.current;
    const context = canvas?.getContext('2d');
    if (!canvas || !context) return;
    const resize = () => {
      const ratio = window.devicePixelRatio || 1;
      canvas.width = Math.max(1, Math.round(canvas.clientWidth * ratio));
      canvas.height = Math.max(1, Math.round(canvas.clientHeight * ratio));
    };
    resize();
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(resize);
    observer?.observe(canvas);

    const smoothed = new Float32Array(BARS);
    const fresh = analyser ? new Float32Array(analyser.frequencyBinCount) : null;
    let colour = getComputedStyle(canvas).color || FALLBACK_COLOUR;
    let frame = 0;
    let frames = 0;
    const draw = (time: number) => {
      frame = requestAnimationFrame(draw);
      // The theme may change while recording; the colour is looked up again now and then.
      if (++frames % 60 === 0) colour = getComputedStyle(canvas).color || FALLBACK_COLOUR;
      if (analyser && fresh) analyser.getFloatFrequencyData(fresh);
      const levels = barLevels(fresh ?? audioData, paused.current, time, smoothed);
      const { width, height } = canvas;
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
    };
    frame = requestAnimationFrame(draw);
    return () => {
      cancelAnimationFrame(frame);
      observer?.disconnect();
    };
  }, [analyser, audioData]);

  return <canvas ref={canvasRef} class="live-spectrum" aria-hidden="true" data-testid="live-spectrum" />;
}
