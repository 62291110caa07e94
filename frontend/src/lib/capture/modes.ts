// Which sources feed the mix and what the user is told about the missing ones.

import { t } from '../i18n';

export type AudioMode = 'both' | 'microphone' | 'system' | 'none';

export interface RecordingState {
  isRecording: boolean;
  isPaused: boolean;
  /** Seconds on the pausing stopwatch. */
  duration: number;
  /** Room for the analyser's bins while recording; null when idle. */
  audioData: Float32Array | null;
  audioMode: AudioMode;
  audioWarning: string | null;
}

/** The recording's state without its clock. */
export type RecordingStatus = Omit<RecordingState, 'duration'>;

export const IDLE_STATE: RecordingState = Object.freeze({
  isRecording: false,
  isPaused: false,
  duration: 0,
  audioData: null,
  audioMode: 'none',
  audioWarning: null,
});

export interface SourceFacts {
  micLive: boolean;
  systemLive: boolean;
  /** Set once the write queue failed; it overrides everything. */
  captureFailure: string | null;
  /** Why system audio is missing, when known. */
  systemFailure: string | null;
}

export function modeOf(micLive: boolean, systemLive: boolean): AudioMode {
  if (micLive && systemLive) return 'both';
  if (micLive) return 'microphone';
  if (systemLive) return 'system';
  return 'none';
}

/** The mode and warning after a source came or went; `message` says what just happened, if anything. */
export function recomputeMode(facts: SourceFacts, message: string | null): Pick<RecordingState, 'audioMode' | 'audioWarning'> {
  if (facts.captureFailure !== null) return { audioMode: 'none', audioWarning: facts.captureFailure };
  const audioMode = modeOf(facts.micLive, facts.systemLive);
  switch (audioMode) {
    case 'both':
      return { audioMode, audioWarning: null };
    case 'microphone':
      return { audioMode, audioWarning: message ?? facts.systemFailure ?? t('ar.noSystemAudio') };
    case 'system':
      return { audioMode, audioWarning: message ?? t('ar.noMic') };
    case 'none':
      return { audioMode, audioWarning: message ?? t('ar.noSources') };
  }
}

/** The mode and warning when a capture has just started. */
export function initialMode(facts: SourceFacts): Pick<RecordingState, 'audioMode' | 'audioWarning'> {
  if (facts.captureFailure !== null) return { audioMode: 'none', audioWarning: facts.captureFailure };
  const audioMode = modeOf(facts.micLive, facts.systemLive);
  if (audioMode === 'microphone') return { audioMode, audioWarning: facts.systemFailure };
  if (audioMode === 'system') return { audioMode, audioWarning: t('ar.noMic') };
  return { audioMode, audioWarning: null };
}
