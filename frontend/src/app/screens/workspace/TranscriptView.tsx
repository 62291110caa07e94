// A stored recording's transcript that follows the playhead. The rows are
// drawn once per transcript; a playback tick only finds the active row (a
// binary search) and moves the highlight between two rows, so a two-hour
// transcript costs a tick no more than a short one.

import type { RefObject } from 'preact';
import { memo } from '../../../ui/memo';
import { useLayoutEffect, useMemo, useRef } from 'preact/hooks';
import type { Utterance } from '../../../lib/api/recordings';
import { t } from '../../../lib/i18n';
import { activeRowFinder, formatClock, hasSpeaker } from './recordingText';

interface RowsProps {
  utterances: readonly Utterance[];
  onSeek: (seconds: number) => void;
  listRef: RefObject<HTMLOListElement>;
}

// One element at the root: a skipped update then places one node, not every row.
const Rows = memo(function Rows({ utterances, onSeek, listRef }: RowsProps) {
  return (
    <ol ref={listRef} class="transcript" aria-label={t('transcript.label')} data-testid="transcript">
      {utterances.map((u, index) => (
        <li
          key={index}
          class="transcript__row"
          style={{ animationDelay: `${Math.min(index * 0.015, 0.35)}s` }}
          onClick={() => onSeek(u.start)}
        >
          <span class="transcript__time">{formatClock(u.start)}</span>
          {hasSpeaker(u) && <span class="transcript__speaker">{t('transcript.speaker', { n: u.speaker })}</span>}
          <span class="transcript__text">{u.text}</span>
        </li>
      ))}
    </ol>
  );
});

export interface TranscriptViewProps {
  utterances: readonly Utterance[];
  transcription: string | null;
  time: number;
  onSeek: (seconds: number) => void;
}

export function TranscriptView({ utterances, transcription, time, onSeek }: TranscriptViewProps) {
  const list = useRef<HTMLOListElement>(null);
  const findActive = useMemo(() => activeRowFinder(utterances), [utterances]);
  const active = utterances.length > 0 ? findActive(time) : -1;
  const marked = useRef<Element | null>(null);
  // The row elements, read once per transcript: a live child list is not cheap to index.
  const rowElements = useRef<{ of: readonly Utterance[]; rows: Element[] } | null>(null);

  useLayoutEffect(() => {
    if (rowElements.current?.of !== utterances) {
      rowElements.current = { of: utterances, rows: list.current ? Array.from(list.current.children) : [] };
    }
    const row = active >= 0 ? (rowElements.current.rows[active] ?? null) : null;
    if (row === marked.current) return;
    marked.current?.removeAttribute('aria-current');
    row?.setAttribute('aria-current', 'true');
    marked.current = row;
  });

  if (utterances.length === 0) {
    // Read-only: nothing typed here would reach the library.
    return (
      <textarea
        class="transcript__box"
        readOnly
        value={transcription ?? ''}
        placeholder={t('transcript.empty')}
        aria-label={t('transcript.label')}
      />
    );
  }
  return <Rows utterances={utterances} onSeek={onSeek} listRef={list} />;
}
