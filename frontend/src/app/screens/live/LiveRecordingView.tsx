// The workspace's view while a recording runs: state, the active wiki's sync
// line, the clock and sources, the spectrum, the live transcript (speaker
// blocks with the interim tail, follow-live, copy), the diagnostics of the
// live transcription and a menu to open them or discard the recording.
// Everything that comes from outside (transcripts, log details, folder
// errors) is drawn as text.

import { computed, type ReadonlySignal } from '@preact/signals';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Utterance } from '../../../lib/api/recordings';
import type { AudioMode } from '../../../lib/capture/modes';
import { LinkedFolderWatch, type FolderWatchServices } from '../../../lib/knowledge/folderWatch';
import type { TranscriptionLogEntry } from '../../../lib/captions/transcriptionLog';
import { locale, t, type TranslationKey } from '../../../lib/i18n';
import { ClockText } from '../../../ui/ClockText';
import { ConfirmDialog } from '../../../ui/ConfirmDialog';
import { memo } from '../../../ui/memo';
import { LiveSpectrum } from './LiveSpectrum';
import { baseStatus, formatSessionTime, logCopyText, logTime, transcriptCopyText } from './liveView';
import './live.css';

export interface ActiveBase {
  id: string;
  name: string;
  documentCount: number;
}

export interface LiveRecordingViewProps {
  /** Read only by the clock's text: it changes four times a second. */
  duration: ReadonlySignal<number>;
  isPaused: boolean;
  audioData: Float32Array | null;
  analyser: AnalyserNode | null;
  audioMode: AudioMode;
  audioWarning: string | null;
  finalTranscript: string;
  /** Read only by the tail itself: it changes many times a second. */
  interimTail: ReadonlySignal<string>;
  liveUtterances: readonly Utterance[];
  knowledgeBase: ActiveBase | null;
  /** Whether the copilot may search the wiki (on unless the settings turn it off). */
  knowledgeEnabled?: boolean;
  /** The capture buttons live in the footer dock; otherwise the view shows its own. */
  controlsInDock?: boolean;
  log: readonly TranscriptionLogEntry[];
  onStop: () => void;
  onPause: () => void;
  onResume: () => void;
  /** Raised after the discard was confirmed. */
  onCancel: () => void;
  folderServices?: FolderWatchServices;
}

const MODE_KEYS: Readonly<Record<AudioMode, TranslationKey>> = {
  both: 'recv.mode.both',
  microphone: 'recv.mode.mic',
  system: 'recv.mode.system',
  none: 'recv.mode.none',
};

const FOLLOW_DISTANCE_PX = 48;

function useCopied(ms: number): [boolean, () => void] {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  return [
    copied,
    () => {
      setCopied(true);
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), ms);
    },
  ];
}

function ActiveBaseBlock(props: {
  base: ActiveBase | null;
  enabled: boolean;
  folderServices?: FolderWatchServices;
}) {
  const watch = useMemo(() => new LinkedFolderWatch(props.folderServices), [props.folderServices]);
  const baseId = props.base?.id ?? null;
  useEffect(() => {
    watch.setProject(baseId);
  }, [watch, baseId]);
  useEffect(() => () => watch.dispose(), [watch]);

  if (!props.base) {
    return (
      <div class="live-view__base" role="status" data-testid="live-base">
        <span class="live-view__base-name">{t('recv.noBase')}</span>
      </div>
    );
  }
  const status = baseStatus({
    enabled: props.enabled,
    folders: watch.folders.value,
    error: watch.error.value,
    documentCount: props.base.documentCount,
  });
  return (
    <div class="live-view__base" role="status" aria-label={t('recv.activeBase', { name: props.base.name })} data-testid="live-base">
      <span class="live-view__base-name">{props.base.name}</span>
      <span class="live-view__base-status" data-health={status.health}>
        <span class="live-view__health-dot" aria-hidden="true" />
        {status.text}
      </span>
    </div>
  );
}

/** One finished speaker block; drawn again only when its own speaker or text changes. */
const SpeakerBlock = memo(function SpeakerBlock(props: { speaker: number | undefined; text: string }) {
  return (
    <div class="live-view__block" data-testid="live-block">
      <span class="live-view__speaker">{t('transcript.speaker', { n: typeof props.speaker === 'number' ? props.speaker : '?' })}</span>
      <p class="live-view__text">{props.text}</p>
    </div>
  );
});

/**
 * The interim text: the only part of the view that reads it, so that its many
 * changes a second redraw this and nothing else. `drawn` runs after each change.
 */
function InterimTail(props: { text: ReadonlySignal<string>; inline: boolean; drawn: () => void }) {
  const text = props.text.value;
  const { drawn } = props;
  useLayoutEffect(() => drawn(), [text, drawn]);
  if (!text) return null;
  if (props.inline) {
    return (
      <span class="live-view__tail" data-testid="live-interim">
        {text}
      </span>
    );
  }
  return (
    <div class="live-view__block live-view__block--interim" data-testid="live-interim">
      <span class="live-view__speaker">…</span>
      <p class="live-view__text">{text}</p>
    </div>
  );
}

// Memoised: the clock redraws the view 4 times a second, the transcript only changes with a final.
const LiveTranscript = memo(function LiveTranscript(props: {
  finalTranscript: string;
  interimTail: ReadonlySignal<string>;
  utterances: readonly Utterance[];
}) {
  const region = useRef<HTMLDivElement>(null);
  const [following, setFollowing] = useState(true);
  const followingRef = useRef(following);
  followingRef.current = following;
  const [copied, markCopied] = useCopied(3000);
  const [copyError, setCopyError] = useState<string | null>(null);
  const { finalTranscript, interimTail, utterances } = props;
  // Changes only when the tail appears or goes, not with each of its texts;
  // read only while the plain text is shown (speaker blocks do not need it).
  const tailSignal = useMemo(() => computed(() => interimTail.value !== ''), [interimTail]);
  const tailShown = utterances.length === 0 && tailSignal.value;

  const onScroll = () => {
    const el = region.current;
    if (!el) return;
    setFollowing(el.scrollHeight - el.scrollTop - el.clientHeight < FOLLOW_DISTANCE_PX);
  };
  const toBottom = () => {
    const el = region.current;
    if (el) el.scrollTop = el.scrollHeight;
  };
  // Follows the newest text unless the user scrolled away or is selecting in the transcript.
  const follow = useCallback(() => {
    if (!followingRef.current) return;
    const selection = typeof window.getSelection === 'function' ? window.getSelection() : null;
    const selecting =
      selection !== null && !selection.isCollapsed && region.current?.contains(selection.anchorNode ?? null) === true;
    if (!selecting) toBottom();
  }, []);
  useLayoutEffect(follow, [utterances, finalTranscript, following]);

  const language = locale.value;
  // Made once per final, not on every redraw.
  const copyText = useMemo(() => transcriptCopyText(utterances, finalTranscript), [utterances, finalTranscript, language]);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(copyText);
      setCopyError(null);
      markCopied();
    } catch {
      setCopyError(t('recv.copyFailed'));
    }
  };

  let body;
  if (utterances.length > 0) {
    body = (
      <>
        {/* A box of their own: a change of the tail does not lay out each finished block again. */}
        <div class="live-view__blocks">
          {utterances.map((u, index) => (
            <SpeakerBlock key={index} speaker={u.speaker} text={u.text} />
          ))}
        </div>
        <InterimTail text={interimTail} inline={false} drawn={follow} />
      </>
    );
  } else if (finalTranscript || tailShown) {
    body = (
      <p class="live-view__text">
        {finalTranscript}
        {finalTranscript && tailShown ? ' ' : ''}
        <InterimTail text={interimTail} inline drawn={follow} />
      </p>
    );
  } else {
    body = (
      <div class="live-view__waiting">
        <p>{t('recv.waiting')}</p>
        <p class="live-view__hint">{t('recv.waitingHint')}</p>
      </div>
    );
  }

  return (
    <section class="live-view__transcript-wrap">
      <div class="live-view__transcript-head">
        <button
          type="button"
          class="live-view__button"
          aria-label={t(copied ? 'recv.copiedAria' : 'recv.copyAria')}
          title={t('recv.copyTitle')}
          disabled={copyText === ''}
          onClick={() => void copy()}
        >
          {copied ? t('recv.copied') : t('common.copy')}
        </button>
      </div>
      {copyError && (
        <p class="live-view__alert" role="alert">
          {copyError}
        </p>
      )}
      {/* The box takes the room the view leaves; the region inside it fills
          it, so that a change of the text is laid out inside the region alone
          (a flex item is always laid out again with its container). */}
      <div class="live-view__transcript-box">
        <div
          ref={region}
          class="live-view__transcript"
          role="region"
          aria-label={t('recv.liveTranscript')}
          aria-live="polite"
          tabIndex={0}
          onScroll={onScroll}
          data-testid="live-transcript"
        >
          {body}
        </div>
      </div>
      {!following && (
        <button
          type="button"
          class="live-view__follow"
          onClick={() => {
            setFollowing(true);
            toBottom();
          }}
        >
          {t('recv.follow')}
        </button>
      )}
    </section>
  );
});

function Diagnostics(props: { entries: readonly TranscriptionLogEntry[]; onClose: () => void }) {
  const [copied, markCopied] = useCopied(1600);
  const language = locale.value;
  const errors = props.entries.filter((e) => e.level === 'error').length;
  return (
    <section class="live-view__logs" aria-label={t('recv.logsAria')} data-testid="live-logs">
      <header class="live-view__logs-head">
        <strong>{t('recv.diagnostics')}</strong>
        <span>{t('recv.eventsErrors', { events: props.entries.length, errors })}</span>
        <button
          type="button"
          class="live-view__button"
          disabled={props.entries.length === 0}
          onClick={() => {
            void navigator.clipboard.writeText(logCopyText(props.entries, language)).then(markCopied, () => {});
          }}
        >
          {copied ? t('recv.copied') : t('common.copy')}
        </button>
        <button type="button" class="live-view__button" aria-label={t('recv.hideLogs')} onClick={props.onClose}>
          ×
        </button>
      </header>
      {props.entries.length === 0 ? (
        <p class="live-view__hint">{t('recv.waitingEvents')}</p>
      ) : (
        <ol class="live-view__log-list">
          {props.entries.map((entry) => (
            <li key={entry.id} class="live-view__log" data-level={entry.level}>
              <span class="live-view__log-time">{logTime(entry, language)}</span>
              <span class="live-view__log-phase">{entry.phase}</span>
              <span class="live-view__log-message">{entry.message}</span>
              {entry.details && <pre class="live-view__log-details">{entry.details}</pre>}
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}

function MoreMenu(props: { errors: number; onDiagnostics: () => void; onDiscard: () => void }) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      setOpen(false);
      button.current?.focus();
    };
    const onPointer = (event: PointerEvent) => {
      const target = event.target as Node | null;
      if (!menu.current?.contains(target) && !button.current?.contains(target)) setOpen(false);
    };
    document.addEventListener('keydown', onKey);
    document.addEventListener('pointerdown', onPointer);
    return () => {
      document.removeEventListener('keydown', onKey);
      document.removeEventListener('pointerdown', onPointer);
    };
  }, [open]);
  const choose = (action: () => void) => () => {
    setOpen(false);
    action();
  };
  return (
    <div class="live-view__more">
      <button
        ref={button}
        type="button"
        class="live-view__button"
        aria-label={t('recv.moreAria')}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        {t('recv.more')}
      </button>
      {open && (
        <div ref={menu} class="live-view__menu" role="menu">
          <button type="button" role="menuitem" onClick={choose(props.onDiagnostics)}>
            {t('recv.diagnosticsBtn')}
            {props.errors > 0 ? ` (${props.errors})` : ''}
          </button>
          <button type="button" role="menuitem" class="live-view__danger" onClick={choose(props.onDiscard)}>
            {t('recv.discard')}
          </button>
        </div>
      )}
    </div>
  );
}

export function LiveRecordingView(props: LiveRecordingViewProps) {
  const [diagnosticsOpen, setDiagnosticsOpen] = useState(false);
  const [discardOpen, setDiscardOpen] = useState(false);
  const streaming = useMemo(() => props.log.filter((entry) => entry.source === 'streaming'), [props.log]);
  const errors = streaming.filter((entry) => entry.level === 'error').length;
  const newest = streaming[0];
  useEffect(() => {
    if (newest?.level === 'error') setDiagnosticsOpen(true);
  }, [newest?.id]);

  return (
    <div class="live-view" data-testid="live-view">
      <header class="live-view__header">
        <div class="live-view__heading">
          <span class="live-view__eyebrow">{t('recv.eyebrow')}</span>
          <h2 class="live-view__title">{t('recv.title')}</h2>
          <span class="live-view__badge" data-state={props.isPaused ? 'paused' : 'live'} data-testid="live-badge">
            <span class="live-view__badge-dot" aria-hidden="true" />
            {t(props.isPaused ? 'recv.paused' : 'recv.live')}
          </span>
          <ActiveBaseBlock
            base={props.knowledgeBase}
            enabled={props.knowledgeEnabled ?? true}
            {...(props.folderServices ? { folderServices: props.folderServices } : {})}
          />
        </div>
        <div class="live-view__clock">
          <time class="live-view__elapsed" data-testid="live-elapsed">
            <ClockText seconds={props.duration} format={formatSessionTime} />
          </time>
          <span class="live-view__sources">{t(MODE_KEYS[props.audioMode])}</span>
        </div>
        <div class="live-view__controls">
          {props.controlsInDock === false && (
            <>
              <button
                type="button"
                class="live-view__button"
                aria-label={t(props.isPaused ? 'recv.resumeAria' : 'recv.pauseAria')}
                onClick={props.isPaused ? props.onResume : props.onPause}
              >
                {t(props.isPaused ? 'recv.resume' : 'recv.pause')}
              </button>
              <button
                type="button"
                class="live-view__button"
                aria-label={t('recv.stopAria')}
                title={t('recv.stopTitle')}
                onClick={props.onStop}
              >
                {t('recv.save')}
              </button>
            </>
          )}
          <MoreMenu
            errors={errors}
            onDiagnostics={() => setDiagnosticsOpen(!diagnosticsOpen)}
            onDiscard={() => setDiscardOpen(true)}
          />
        </div>
      </header>
      {props.audioWarning && (
        <p class="live-view__warning" role="status">
          {props.audioWarning}
        </p>
      )}
      <LiveSpectrum analyser={props.analyser} audioData={props.audioData} isPaused={props.isPaused} />
      <LiveTranscript
        finalTranscript={props.finalTranscript}
        interimTail={props.interimTail}
        utterances={props.liveUtterances}
      />
      {diagnosticsOpen && <Diagnostics entries={streaming} onClose={() => setDiagnosticsOpen(false)} />}
      <ConfirmDialog
        open={discardOpen}
        tone="danger"
        title={t('recv.discardTitle')}
        message={t('recv.discardMessage')}
        confirmLabel={t('recv.discard')}
        cancelLabel={t('common.cancel')}
        onConfirm={() => {
          setDiscardOpen(false);
          props.onCancel();
        }}
        onCancel={() => setDiscardOpen(false)}
      />
    </div>
  );
}
