// The small waveform of a recording row, from the 96 preview peaks the back
// end keeps with each recording.

import { memo } from '../../../ui/memo';

export interface MiniWaveProps {
  peaks?: readonly number[] | undefined;
  width?: number;
  height?: number;
}

export interface Bar {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** Corner radius of a bar. */
const RADIUS = 0.5;

/** One bar per peak, centred vertically; a peak's size is clamped to 1. */
export function miniWaveBars(peaks: readonly number[], width: number, height: number): Bar[] {
  const step = width / peaks.length;
  const barWidth = Math.max(1, step - Math.max(1, step * 0.4));
  return peaks.map((value, i) => {
    const barHeight = Math.max(1.5, Math.min(1, Math.abs(value)) * height);
    return { x: i * step, y: (height - barHeight) / 2, width: barWidth, height: barHeight };
  });
}

const num = (value: number) => String(Math.round(value * 100) / 100);

/**
 * The bars as one path of rounded rectangles. A row shows one element rather
 * than one per peak: a screen of rows is then a few dozen nodes to create
 * instead of a couple of thousand.
 */
export function miniWavePath(bars: readonly Bar[], radius = RADIUS): string {
  let d = '';
  for (const bar of bars) {
    // As an SVG <rect> does, the radius never exceeds half a side.
    const r = Math.min(radius, bar.width / 2, bar.height / 2);
    const across = num(bar.width - 2 * r);
    const down = num(bar.height - 2 * r);
    const c = num(r);
    d +=
      `M${num(bar.x + r)} ${num(bar.y)}h${across}a${c} ${c} 0 0 1 ${c} ${c}v${down}` +
      `a${c} ${c} 0 0 1 -${c} ${c}h-${across}a${c} ${c} 0 0 1 -${c} -${c}v-${down}a${c} ${c} 0 0 1 ${c} -${c}z`;
  }
  return d;
}

/**
 * Paths drawn lately, per peaks array and size. A row mounts again each time
 * it scrolls back into view or a filter shows it again, with the same peaks
 * array (the library's are never changed in place). A path is about 12 KB of
 * text, ten times its peaks: the cache keeps the last few hundred arrays, not
 * one path for every recording ever shown.
 */
const drawn = new Map<readonly number[], Map<string, string>>();
const DRAWN_ARRAYS = 300;

/** The path of `peaks` at this size, drawn again only once it left the cache. */
export function miniWaveShape(peaks: readonly number[], width: number, height: number): string {
  let bySize = drawn.get(peaks);
  if (bySize) {
    // Most recently used last: the first key is the one to drop.
    drawn.delete(peaks);
  } else {
    bySize = new Map();
    if (drawn.size >= DRAWN_ARRAYS) drawn.delete(drawn.keys().next().value as readonly number[]);
  }
  drawn.set(peaks, bySize);
  const size = `${width}x${height}`;
  let d = bySize.get(size);
  if (d === undefined) {
    d = miniWavePath(miniWaveBars(peaks, width, height));
    bySize.set(size, d);
  }
  return d;
}

export const MiniWave = memo(function MiniWave({ peaks, width = 160, height = 28 }: MiniWaveProps) {
  const hasPeaks = peaks !== undefined && peaks.length > 0;
  return (
    <svg class="mini-wave" width={width} height={height} viewBox={`0 0 ${width} ${height}`} aria-hidden="true">
      {hasPeaks ? (
        <path class="mini-wave__bars" d={miniWaveShape(peaks, width, height)} />
      ) : (
        <line x1={0} y1={height / 2} x2={width} y2={height / 2} stroke-dasharray="3 3" />
      )}
    </svg>
  );
});
