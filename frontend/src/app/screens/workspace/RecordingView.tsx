// A stored recording: its header (rename, retitle), the actions, the player,
// the transcript that follows the playhead and the transcription log. The
// main window holds the recording and runs the actions; this view is made
// anew for every recording, so speed, playback and panels start fresh.
// Titles, transcripts and log details are shown as text only.

import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Recording } from '../../../lib/api/recordings';
import { SystemApi } from '../../../lib/api/system';
import { formatClockHms } from '../../../lib/clock';
import { t } from '../../../lib/i18n';
import { ConfirmDialog } from '../../../ui/ConfirmDialog';
import { Icon } from '../../../ui/Icon';
import { Player, usePlayback } from './Player';
import {
  executivePrompt,
  formatRecordingDate,
  hasTranscriptText,
  logCopyText,
  logEntriesFor,
  transcriptText,
  type TranscriptionLogEntry,
} from './recordingText';
import { TranscriptView } from './TranscriptView';

const COPIED_MS = 1600;

export interface RecordingViewProps {
  recording: Recording;
  /** The main window's transcription log, newest first. */
  log: readonly TranscriptionLogEntry[];
  retitling: boolean;
  transcribing: boolean;
  /** The summary prompt template in force. */
  summaryTemplate: string;
  onDelete: (id: string) => void;
  /** The actions below show only when the main window offers them. */
  onTranscribe?: (recording: Recording) => void;
  onRename?: (id: string, title: string) => void;
  onReTitle?: (recording: Recording) => void;
  onOpenSummary?: (recording: Recording) => void;
}

type CopyKind = 'transcript' | 'prompt' | 'log';

interface Action {
  key: string;
  label: string;
  /** The label in the narrow layout's menu, when it differs. */
  menuLabel?: string;
  title?: string;
  disabled?: boolean;
  primary?: boolean;
  danger?: boolean;
  closesMenu?: boolean;
  run: () => void;
}

/** Marks that show for a moment after a successful copy; a failed copy only reaches the console. */
function useCopied(): [Set<CopyKind>, (kind: CopyKind, text: string) => void] {
  const [marks, setMarks] = useState<Set<CopyKind>>(new Set());
  const timers = useRef(new Map<CopyKind, ReturnType<typeof setTimeout>>());
  useEffect(() => () => timers.current.forEach((timer) => clearTimeout(timer)), []);
  const copy = (kind: CopyKind, text: string) => {
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(text))
      .then(
        () => {
          clearTimeout(timers.current.get(kind));
          setMarks((previous) => new Set(previous).add(kind));
          timers.current.set(
            kind,
            setTimeout(() => {
              setMarks((previous) => {
                const next = new Set(previous);
                next.delete(kind);
                return next;
              });
            }, COPIED_MS),
          );
        },
        (error: unknown) => console.error('[recording] could not copy to the clipboard:', error),
      );
  };
  return [marks, copy];
}

function Title(props: { recording: Recording; onRename?: (id: string, title: string) => void }) {
  const { recording, onRename } = props;
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState(recording.title);
  const input = useRef<HTMLInputElement>(null);
  const cancelled = useRef(false);
  useEffect(() => {
    if (editing) input.current?.focus();
  }, [editing]);

  if (editing) {
    // Read from the field: Enter may blur it before the last keystroke's render.
    const finish = (field: HTMLInputElement) => {
      setEditing(false);
      const title = field.value.trim();
      if (cancelled.current || title === '' || title === recording.title) {
        setDraft(recording.title);
        return;
      }
      onRename?.(recording.id, title);
    };
    return (
      <input
        ref={input}
        class="recording-view__title-input"
        value={draft}
        aria-label={recording.title}
        onInput={(event) => setDraft(event.currentTarget.value)}
        onKeyDown={(event) => {
          if (event.key === 'Enter') event.currentTarget.blur();
          if (event.key === 'Escape') {
            cancelled.current = true;
            event.currentTarget.blur();
          }
        }}
        onBlur={(event) => finish(event.currentTarget)}
      />
    );
  }
  return (
    <h1
      class="recording-view__title"
      title={t('pb.renameHint', { title: recording.title })}
      onDblClick={() => {
        if (!onRename) return;
        cancelled.current = false;
        setDraft(recording.title);
        setEditing(true);
      }}
    >
      {recording.title}
    </h1>
  );
}

function LogPanel(props: {
  entries: readonly TranscriptionLogEntry[];
  errors: number;
  copied: boolean;
  onCopy: () => void;
  onClose: () => void;
}) {
  return (
    <section class="log-panel" aria-label={t('pb.logAria')} data-testid="log-panel">
      <header class="log-panel__head">
        <strong>{t('pb.logTitle')}</strong>
        <span>{t('pb.eventsErrors', { events: props.entries.length, errors: props.errors })}</span>
        <button type="button" class="button button--small" title={t('pb.copyLog')} onClick={props.onCopy}>
          {props.copied ? t('pb.copied') : t('pb.copyShort')}
        </button>
        <button type="button" class="button button--small" aria-label={t('pb.closeLog')} onClick={props.onClose}>
          <Icon name="close" size={14} />
        </button>
      </header>
      <ol class="log-panel__entries">
        {props.entries.map((entry) => (
          <li key={entry.id} class="log-panel__entry" data-level={entry.level}>
            <div class="log-panel__meta">
              {new Date(entry.createdAt).toLocaleTimeString()} · {entry.source} · {entry.phase}
              {entry.model ? ` · ${entry.model}` : ''}
            </div>
            <div>{entry.message}</div>
            {entry.details && <pre class="log-panel__details">{entry.details}</pre>}
          </li>
        ))}
      </ol>
    </section>
  );
}

export function RecordingView(props: RecordingViewProps) {
  const { recording } = props;
  const playback = usePlayback();
  const [copied, copy] = useCopied();
  const [logOpen, setLogOpen] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);

  const utterances = recording.utterances ?? [];
  const transcribed = utterances.length > 0;
  // The text itself is built when it is copied: a long transcript would cost every opening.
  const hasTranscript = hasTranscriptText(recording);
  const entries = useMemo(() => logEntriesFor(props.log, recording.id), [props.log, recording.id]);
  const errors = entries.filter((entry) => entry.level === 'error').length;

  // A new error at the top of the log opens the panel by itself.
  const newest = entries[0];
  useEffect(() => {
    if (newest?.level === 'error') setLogOpen(true);
  }, [newest?.id]);

  const canRetitle =
    props.onReTitle !== undefined && ((recording.transcription ?? '').trim() !== '' || transcribed);

  const hasLogs = entries.length > 0;
  const logsLabel = errors > 0 ? `${t('pb.logs')} (${errors})` : t('pb.logs');
  // One list for both layouts; the narrow menu closes after the items that act.
  const actions: Action[] = [
    {
      key: 'copy-transcript',
      label: copied.has('transcript') ? t('pb.copied') : t('pb.copyTranscript'),
      title: t(hasTranscript ? 'pb.copyToClipboard' : 'pb.nothingToCopy'),
      disabled: !hasTranscript,
      run: () => copy('transcript', transcriptText(recording)),
    },
    ...(props.onOpenSummary
      ? [
          {
            key: 'summary',
            label: t('pb.summary'),
            title: t('pb.summaryTitle'),
            primary: true,
            closesMenu: true,
            run: () => props.onOpenSummary?.(recording),
          },
        ]
      : []),
    {
      key: 'copy-prompt',
      label: copied.has('prompt') ? t('pb.promptCopied') : t('pb.copyPrompt'),
      menuLabel: copied.has('prompt') ? t('pb.promptCopied') : t('pb.copyExecutivePrompt'),
      title: t(hasTranscript ? 'pb.copyPromptTitle' : 'pb.needTranscript'),
      disabled: !hasTranscript,
      closesMenu: true,
      run: () => copy('prompt', executivePrompt(props.summaryTemplate, recording)),
    },
    ...(props.onTranscribe && !transcribed
      ? [
          {
            key: 'transcribe',
            label: t(props.transcribing ? 'pb.transcribing' : 'pb.transcribe'),
            disabled: props.transcribing,
            closesMenu: true,
            run: () => props.onTranscribe?.(recording),
          },
        ]
      : []),
    {
      key: 'logs',
      label: logsLabel,
      title: t(hasLogs ? 'pb.logsAvailable' : 'pb.logsNone'),
      disabled: !hasLogs,
      run: () => setLogOpen((open) => !open),
    },
    {
      key: 'folder',
      label: t('pb.showInFolder'),
      title: t('pb.showFileTitle'),
      run: () =>
        SystemApi.openRecordingsFolder(recording.id).catch((error: unknown) =>
          console.warn('[recording] open_recordings_folder failed:', error),
        ),
    },
    { key: 'delete', label: t('pb.deleteAria'), menuLabel: t('pb.delete'), danger: true, closesMenu: true, run: () => setConfirmDelete(true) },
  ];

  return (
    <article class="recording-view" data-testid="recording-view" data-recording-id={recording.id}>
      <header class="recording-view__head">
        <div class="recording-view__eyebrow">
          {t('pb.eyebrow')}
          <span class="badge" data-variant={transcribed ? 'accent' : 'muted'}>
            {t(transcribed ? 'pb.transcribed' : 'pb.notTranscribed')}
          </span>
        </div>
        <div class="recording-view__title-row">
          <Title key={recording.title} recording={recording} onRename={props.onRename} />
          {canRetitle && (
            <button
              type="button"
              class="icon-button"
              aria-label={t('pb.retitle')}
              title={t('pb.retitle')}
              disabled={props.retitling}
              data-busy={props.retitling}
              onClick={() => props.onReTitle?.(recording)}
            >
              <Icon name="refresh" />
            </button>
          )}
        </div>
        <p class="recording-view__date">
          {formatRecordingDate(recording.date)} · {formatClockHms(recording.duration)}
        </p>
      </header>

      <div class="recording-view__actions recording-view__actions--full" data-testid="actions-full">
        {actions.map((action) =>
          action.danger ? (
            <button
              key={action.key}
              type="button"
              class="icon-button icon-button--danger"
              aria-label={action.label}
              onClick={action.run}
            >
              <Icon name="trash" />
            </button>
          ) : (
            <button
              key={action.key}
              type="button"
              class={action.primary ? 'button button--primary' : 'button'}
              title={action.title}
              disabled={action.disabled}
              aria-expanded={action.key === 'logs' ? logOpen : undefined}
              onClick={action.run}
            >
              {action.label}
            </button>
          ),
        )}
      </div>

      <div class="recording-view__actions recording-view__actions--narrow">
        <button
          type="button"
          class="icon-button"
          aria-label={t('pb.openActions')}
          aria-expanded={menuOpen}
          onClick={() => setMenuOpen((open) => !open)}
        >
          <Icon name="more" />
        </button>
        {menuOpen && (
          <div class="recording-view__menu" role="menu" data-testid="actions-menu">
            {actions.map((action) => (
              <button
                key={action.key}
                type="button"
                role="menuitem"
                disabled={action.disabled}
                onClick={() => {
                  if (action.closesMenu) setMenuOpen(false);
                  action.run();
                }}
              >
                {action.menuLabel ?? action.label}
              </button>
            ))}
          </div>
        )}
      </div>

      {logOpen && entries.length > 0 && (
        <LogPanel
          entries={entries}
          errors={errors}
          copied={copied.has('log')}
          onCopy={() => copy('log', logCopyText(entries, recording))}
          onClose={() => setLogOpen(false)}
        />
      )}

      <Player filePath={recording.filePath} duration={recording.duration} playback={playback} />

      <TranscriptView
        utterances={utterances}
        transcription={recording.transcription}
        time={playback.time}
        onSeek={playback.seek}
      />

      <ConfirmDialog
        open={confirmDelete}
        title={t('pb.deleteTitle')}
        message={t('pb.deleteMessage', { title: recording.title })}
        confirmLabel={t('pb.deleteConfirm')}
        onConfirm={() => {
          setConfirmDelete(false);
          props.onDelete(recording.id);
        }}
        onCancel={() => setConfirmDelete(false)}
      />
    </article>
  );
}
