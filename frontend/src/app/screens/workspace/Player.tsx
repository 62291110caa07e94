// The player of a stored recording: the audio element on the back end's file
// route, its waveform (peaks asked once per file), seeking and speeds.

import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { RecordingsApi } from '../../../lib/api/recordings';
import { localFileUrl } from '../../../lib/bridge';
import { t } from '../../../lib/i18n';
import { Icon } from '../../../ui/Icon';
import { formatClockHms } from '../../../lib/clock';

export const PEAK_BUCKETS = 400;
export const SPEEDS = [0.75, 1, 1.25, 1.5, 2] as const;
const VIEW_WIDTH = 400;
const VIEW_HEIGHT = 96;

export interface Peaks {
  mins: number[];
  maxs: number[];
}

export interface Playback {
  audio: { current: HTMLAudioElement | null };
  time: number;
  playing: boolean;
  speed: number;
  setSpeed: (speed: number) => void;
  toggle: () => void;
  seek: (seconds: number) => void;
}

/** Playback state of one audio element; the view that uses it is made anew per recording. */
export function usePlayback(): Playback {
  const audio = useRef<HTMLAudioElement | null>(null);
  const [time, setTime] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [speed, setSpeedState] = useState(1);

  useEffect(() => {
    const element = audio.current;
    if (!element) return;
    const onTime = () => setTime(element.currentTime);
    const onEnded = () => actions.mark(false);
    element.addEventListener('timeupdate', onTime);
    element.addEventListener('ended', onEnded);
    return () => {
      element.removeEventListener('timeupdate', onTime);
      element.removeEventListener('ended', onEnded);
    };
  }, []);

  // Stable, so that the transcript's rows never redraw for a new handler.
  const actions = useMemo(() => {
    let isPlaying = false;
    const mark = (value: boolean) => {
      isPlaying = value;
      setPlaying(value);
    };
    return {
      mark,
      setSpeed(next: number) {
        setSpeedState(next);
        if (audio.current) audio.current.playbackRate = next;
      },
      toggle() {
        const element = audio.current;
        if (!element) return;
        if (isPlaying) {
          element.pause();
          mark(false);
          return;
        }
        Promise.resolve()
          .then(() => element.play())
          .then(
            () => mark(true),
            (error: unknown) => console.error('[player] playback refused:', error),
          );
      },
      seek(seconds: number) {
        const target = Math.max(0, seconds);
        if (audio.current) audio.current.currentTime = target;
        setTime(target);
      },
    };
  }, []);

  return { audio, time, playing, speed, setSpeed: actions.setSpeed, toggle: actions.toggle, seek: actions.seek };
}

/** The peaks of a file, asked once per path; a failure or a change of file meanwhile leaves none. */
export function usePeaks(filePath: string): Peaks | null {
  const [peaks, setPeaks] = useState<{ path: string; peaks: Peaks } | null>(null);
  useEffect(() => {
    let current = true;
    setPeaks(null);
    RecordingsApi.getWaveformPeaks(filePath, PEAK_BUCKETS).then(
      (result) => {
        if (current && Array.isArray(result?.mins) && Array.isArray(result?.maxs)) {
          setPeaks({ path: filePath, peaks: { mins: result.mins, maxs: result.maxs } });
        }
      },
      (error: unknown) => console.warn('[player] get_waveform_peaks failed:', error),
    );
    return () => {
      current = false;
    };
  }, [filePath]);
  return peaks?.path === filePath ? peaks.peaks : null;
}

/** One SVG path for bars [from, to) of the peaks. */
function barsPath(peaks: Peaks, from: number, to: number): string {
  const parts: string[] = [];
  for (let i = from; i < to; i += 1) {
    const height = Math.max(2, Math.abs((peaks.maxs[i] ?? 0) - (peaks.mins[i] ?? 0)) * 86);
    const top = VIEW_HEIGHT / 2 - height / 2;
    parts.push(`M${i} ${top.toFixed(2)}h0.65v${height.toFixed(2)}h-0.65z`);
  }
  return parts.join('');
}

/** Bars with i / n below the progress are played: the first ceil(progress × n) of them. */
export function playedBars(progress: number, n: number): number {
  if (!(progress > 0)) return 0;
  return Math.min(n, Math.ceil(progress * n));
}

export function Waveform(props: { peaks: Peaks | null; progress: number; duration: number; time: number; onSeek: (seconds: number) => void }) {
  const { peaks, progress } = props;
  const n = peaks ? Math.min(peaks.mins.length, peaks.maxs.length) : 0;
  const played = playedBars(progress, n);
  // The paths change only when a bar changes colour, not on every tick.
  const playedPath = useMemo(() => (peaks ? barsPath(peaks, 0, played) : ''), [peaks, played]);
  const restPath = useMemo(() => (peaks ? barsPath(peaks, played, n) : ''), [peaks, played, n]);
  return (
    <div
      class="player__wave"
      role="slider"
      aria-label={t('pb.progress')}
      aria-valuemin={0}
      aria-valuemax={Math.floor(props.duration)}
      aria-valuenow={Math.floor(props.time)}
      data-testid="waveform"
      onClick={(event) => {
        if (!(props.duration > 0)) return;
        const box = event.currentTarget.getBoundingClientRect();
        if (box.width <= 0) return;
        const fraction = Math.min(1, Math.max(0, (event.clientX - box.left) / box.width));
        props.onSeek(fraction * props.duration);
      }}
    >
      <svg viewBox={`0 0 ${VIEW_WIDTH} ${VIEW_HEIGHT}`} preserveAspectRatio="none" aria-hidden="true">
        {peaks && (
          <>
            <path class="player__bars player__bars--played" d={playedPath} />
            <path class="player__bars" d={restPath} />
          </>
        )}
      </svg>
      {peaks && <span class="player__playhead" style={{ left: `${Math.min(1, progress) * 100}%` }} />}
    </div>
  );
}

export function PlayerControls(props: { playback: Playback; duration: number }) {
  const { playback } = props;
  return (
    <div class="player__controls">
      <span class="player__time" data-testid="player-time">
        {formatClockHms(playback.time)}
      </span>
      <button type="button" class="player__button" aria-label={t('pb.back10')} onClick={() => playback.seek(playback.time - 10)}>
        <Icon name="back" />
      </button>
      <button
        type="button"
        class="player__button player__button--play"
        aria-label={t('pb.playPause')}
        data-playing={playback.playing}
        onClick={playback.toggle}
      >
        <Icon name={playback.playing ? 'pause' : 'play'} />
      </button>
      <button type="button" class="player__button" aria-label={t('pb.forward10')} onClick={() => playback.seek(playback.time + 10)}>
        <Icon name="forward" />
      </button>
      <div class="player__speeds" role="group">
        {SPEEDS.map((speed) => (
          <button
            key={speed}
            type="button"
            class="player__speed"
            aria-pressed={playback.speed === speed}
            onClick={() => playback.setSpeed(speed)}
          >
            {speed}×
          </button>
        ))}
      </div>
      <span class="player__duration">{formatClockHms(props.duration)}</span>
    </div>
  );
}

export function Player(props: { filePath: string; duration: number; playback: Playback }) {
  const { playback, duration } = props;
  const peaks = usePeaks(props.filePath);
  const progress = duration > 0 ? playback.time / duration : 0;
  return (
    <div class="player" data-testid="player">
      <audio ref={playback.audio} preload="metadata" src={localFileUrl(props.filePath)} />
      <Waveform peaks={peaks} progress={progress} duration={duration} time={playback.time} onSeek={playback.seek} />
      <PlayerControls playback={playback} duration={duration} />
    </div>
  );
}
