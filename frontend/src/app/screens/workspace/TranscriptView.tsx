// A stored recording's transcript that follows the playhead. The rows are
// drawn once per transcript; a playback tick only finds the active row (a
// binary search) and moves the highlight between two rows, so a two-hour
// transcript costs a tick no more than a short one.

import type { RefObject } from 'preact';
import { memo } from '../../../ui/memo';
import { useLayoutEffect, useMemo, useRef } from 'preact/hooks';
import type { Utterance } from '../../../lib/api/recordings';
import { t } from '../../../lib/i18n';
import { formatClockMmss } from '../../../lib/clock';
import { activeRowFinder, hasSpeaker } from './recordingText';

interface RowsProps {
  utterances: readonly Utterance[];
  onSeek: (seconds: number) => void;
  listRef: RefObject<HTMLOListElement>;
}

// Rows fade in one after another; from this one on they share the style
// sheet's last delay (0.35 s) instead of carrying a style of their own.
const STAGGERED_ROWS = 24;

// One element at the root: a skipped update then places one node, not every row.
// One click handler for the whole list rather than one per row.
const Rows = memo(function Rows({ utterances, onSeek, listRef }: RowsProps) {
  // Speakers repeat line after line; each label is looked up once.
  const speakers = new Map<number, string>();
  const speakerLabel = (n: number) => {
    let label = speakers.get(n);
    if (label === undefined) {
      label = t('transcript.speaker', { n });
      speakers.set(n, label);
    }
    return label;
  };
  const seekToRow = (event: MouseEvent) => {
    const list = event.currentTarget as HTMLOListElement;
    const target = event.target instanceof Element ? event.target : null;
    const row = target?.closest('.transcript__row');
    if (!row || row.parentElement !== list) return;
    let index = 0;
    for (let before = row.previousElementSibling; before; before = before.previousElementSibling) index += 1;
    const line = utterances[index];
    if (line) onSeek(line.start);
  };
  return (
    <ol ref={listRef} class="transcript" aria-label={t('transcript.label')} data-testid="transcript" onClick={seekToRow}>
      {utterances.map((u, index) => (
        <li
          key={index}
          class="transcript__row"
          style={index < STAGGERED_ROWS ? { animationDelay: `${index * 0.015}s` } : undefined}
        >
          <span class="transcript__time">{formatClockMmss(u.start)}</span>
          {hasSpeaker(u) && <span class="transcript__speaker">{speakerLabel(u.speaker)}</span>}
          <span class="transcript__text">{u.text}</span>
        </li>
      ))}
    </ol>
  );
});

// Walked by sibling links rather than through `children`: some DOMs answer
// every `length` read of a live collection with a scan of the whole list,
// which made collecting the rows grow with the square of the transcript.
function childElements(parent: Element | null): Element[] {
  const rows: Element[] = [];
  for (let row = parent?.firstElementChild ?? null; row; row = row.nextElementSibling) rows.push(row);
  return rows;
}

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
      rowElements.current = { of: utterances, rows: childElements(list.current) };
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
