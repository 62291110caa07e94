// The footer dock's capture part: the state with its timer and caption, the
// sources with a level meter, the warning of a missing source, and the
// start / pause / finish buttons.

import type { ReadonlySignal } from '@preact/signals';
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import type { RecordingStatus } from '../../../lib/capture/modes';
import { formatClockHms } from '../../../lib/clock';
import { atMostEvery } from '../../../lib/frames/everyFrame';
import { t } from '../../../lib/i18n';
import { ClockText } from '../../../ui/ClockText';
import { Icon } from '../../../ui/Icon';
import { captionKey, METER_KEYS, rmsLevel, SOURCE_KEYS } from './dock';

export interface CaptureDockProps {
  state: RecordingStatus;
  /** The running recording's seconds. */
  elapsed: ReadonlySignal<number>;
  analyser: AnalyserNode | null;
  /** Live transcription is connected. */
  streaming: boolean;
  unavailable: boolean;
  unavailableReason: string | null;
  onToggle: () => Promise<unknown>;
  onPause: () => void;
  onResume: () => void;
  onConfigureAudio: () => void;
  /** The workspace's view: its idle texts, and no start button on the wikis screen. */
  view?: 'meeting' | 'consultation' | 'knowledge';
  /** The first-run test call drives the capture itself: no buttons while it records. */
  testCall?: boolean;
  /** Further controls at the end of the dock (options menu, credits). */
  children?: ComponentChildren;
}

const IDLE_TEXTS = {
  meeting: { title: 'dock.idle.ready', caption: 'dock.caption.idle' },
  consultation: { title: 'dock.idle.consultation', caption: 'dock.caption.consultation' },
  knowledge: { title: 'dock.idle.knowledge', caption: 'dock.caption.knowledge' },
} as const;

const METER_INTERVAL_MS = 80;

/**
 * The analyser's RMS, read at most every 80 ms and redrawn only on a visible
 * change. It rides on the page's frame loop while the spectrum draws, and
 * uses a timer when nothing else does: a frame callback of its own would keep
 * the browser producing a frame on every display refresh for the whole
 * recording, for a meter that changes a few times a second at most.
 */
function useLevel(analyser: AnalyserNode | null, active: boolean): number {
  const [level, setLevel] = useState(0);
  const shown = useRef(0);
  useEffect(() => {
    if (!analyser || !active) {
      shown.current = 0;
      setLevel(0);
      return;
    }
    const bytes = new Uint8Array(analyser.fftSize);
    return atMostEvery(METER_INTERVAL_MS, () => {
      analyser.getByteTimeDomainData(bytes);
      const value = rmsLevel(bytes);
      if (Math.abs(value - shown.current) >= 0.01) {
        shown.current = value;
        setLevel(value);
      }
    });
  }, [analyser, active]);
  return level;
}

export function CaptureDock(props: CaptureDockProps) {
  const { state } = props;
  const recording = state.isRecording;
  const level = useLevel(props.analyser, recording && !state.isPaused);
  // The dock's own guard: a press while its previous start or stop runs is ignored.
  const [busy, setBusy] = useState(false);
  const toggle = () => {
    if (busy) return;
    setBusy(true);
    props.onToggle().finally(() => setBusy(false));
  };
  const meterKey = METER_KEYS[state.audioMode];
  const percent = Math.round(level * 100);
  const view = props.view ?? 'meeting';
  const blocked = props.unavailable && !recording && view !== 'knowledge';
  const idle = IDLE_TEXTS[view];

  return (
    <section class="capture-dock" aria-label={t('dock.aria')} data-testid="capture-dock" data-recording={recording}>
      <div class="capture-dock__state">
        <span class="capture-dock__dot" data-live={recording && !state.isPaused} aria-hidden="true" />
        <div>
          <div class="capture-dock__title" data-testid="dock-state">
            {recording ? t(state.isPaused ? 'dock.recordingPaused' : 'dock.recording') : t(idle.title)}
            {recording && (
              <>
                {' '}
                <time class="capture-dock__elapsed" aria-label={t('dock.elapsed')} data-testid="dock-elapsed">
                  <ClockText seconds={props.elapsed} format={formatClockHms} />
                </time>
              </>
            )}
          </div>
          <div class="capture-dock__caption">
            {recording ? t(captionKey(state.isPaused, props.streaming, state.audioMode)) : t(idle.caption)}
          </div>
        </div>
      </div>

      {recording && (
        <div class="capture-dock__audio">
          <span class="capture-dock__sources" data-testid="dock-sources" data-mode={state.audioMode}>
            {t(SOURCE_KEYS[state.audioMode])}
          </span>
          {meterKey && (
            <div
              class="capture-dock__meter"
              role="meter"
              aria-label={t(meterKey)}
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={percent}
              aria-valuetext={`${percent}%`}
            >
              <span class="capture-dock__meter-fill" style={{ transform: `scaleX(${percent / 100})` }} />
            </div>
          )}
        </div>
      )}

      {!recording && view !== 'meeting' && (
        <p class="capture-dock__context">{t(view === 'knowledge' ? 'dock.knowledgeContext' : 'dock.idleAudio')}</p>
      )}

      {recording && state.audioWarning && (
        <div class="capture-dock__warning" role="alert" data-testid="dock-warning">
          <Icon name="warning" />
          <span>{state.audioWarning}</span>
          <button type="button" class="capture-dock__link" onClick={props.onConfigureAudio}>
            {t('dock.configureAudio')}
          </button>
        </div>
      )}

      {blocked && (
        <p class="capture-dock__unavailable" id="capture-dock-unavailable">
          {props.unavailableReason || t('dock.unavailableDefault')}
        </p>
      )}

      <div class="capture-dock__buttons">
        {recording && props.testCall ? null : recording ? (
          <>
            <button
              type="button"
              class="capture-dock__button"
              onClick={state.isPaused ? props.onResume : props.onPause}
            >
              {t(state.isPaused ? 'dock.resume' : 'dock.pause')}
            </button>
            <button
              type="button"
              class="capture-dock__button capture-dock__button--finish"
              title={t('dock.finishTitle')}
              onClick={toggle}
            >
              <Icon name="stop" />
              {t('dock.finish')}
            </button>
          </>
        ) : view === 'knowledge' ? null : (
          <button
            type="button"
            class="capture-dock__button capture-dock__button--start"
            disabled={props.unavailable}
            aria-describedby={blocked ? 'capture-dock-unavailable' : undefined}
            onClick={toggle}
          >
            <Icon name="record" />
            {t('dock.start')}
          </button>
        )}
        {props.children}
      </div>
    </section>
  );
}
