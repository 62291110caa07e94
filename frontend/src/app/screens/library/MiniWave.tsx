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

/** One bar per peak, centred vertically; a peak's size is clamped to 1. */
export function miniWaveBars(peaks: readonly number[], width: number, height: number): Bar[] {
  const step = width / peaks.length;
  const barWidth = Math.max(1, step - Math.max(1, step * 0.4));
  return peaks.map((value, i) => {
    const barHeight = Math.max(1.5, Math.min(1, Math.abs(value)) * height);
    return { x: i * step, y: (height - barHeight) / 2, width: barWidth, height: barHeight };
  });
}

export const MiniWave = memo(function MiniWave({ peaks, width = 160, height = 28 }: MiniWaveProps) {
  const hasPeaks = peaks !== undefined && peaks.length > 0;
  return (
    <svg class="mini-wave" width={width} height={height} viewBox={`0 0 ${width} ${height}`} aria-hidden="true">
      {hasPeaks ? (
        miniWaveBars(peaks, width, height).map((bar, i) => (
          <rect key={i} x={bar.x} y={bar.y} width={bar.width} height={bar.height} rx={0.5} ry={0.5} />
        ))
      ) : (
        <line x1={0} y1={height / 2} x2={width} y2={height / 2} stroke-dasharray="3 3" />
      )}
    </svg>
  );
});
