// The virtualised list of recordings: every row is 72 px high and only the
// rows in view, plus six above and below, are in the document.

import { memo } from '../../../ui/memo';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Folder } from '../../../lib/api/folders';
import type { Recording } from '../../../lib/api/recordings';
import { useI18n } from '../../../lib/i18n';
import { relativeDay } from '../../../lib/library/format';
import { nextTask } from '../../../lib/schedule';
import { folderPath } from '../../../lib/library/tree';
import { formatClockHms } from '../../../lib/clock';
import { RECORDINGS_TYPE } from './dnd';
import { MiniWave } from './MiniWave';

export const ROW_HEIGHT = 72;
export const OVERSCAN = 6;
/** Rows drawn in the drawer before its list has a measured height. */
const UNMEASURED_ROWS = 8;

/** First and one-past-last index of the rows to draw. */
export function visibleRange(count: number, scrollTop: number, height: number, overscan = OVERSCAN) {
  const start = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - overscan);
  const end = Math.min(count, Math.ceil((scrollTop + height) / ROW_HEIGHT) + overscan);
  return { start, end: Math.max(start, end) };
}

interface RowProps {
  recording: Recording;
  index: number;
  top: number;
  selected: boolean;
  selecting: boolean;
  checked: boolean;
  draggable: boolean;
  /** Path and colour of the folder, shown under "All recordings". */
  folder: { path: string; color: string | null } | null;
  day: string;
  onPick: (id: string) => void;
  onDragIds: (id: string) => string[];
}

const RecordingRow = memo(function RecordingRow(props: RowProps) {
  const { t } = useI18n();
  const { recording } = props;
  return (
    <div
      class="rec-row"
      role="option"
      aria-selected={props.selecting ? props.checked : props.selected}
      data-selected={props.selected ? 'true' : undefined}
      data-testid="recording-row"
      data-id={recording.id}
      style={{
        top: `${props.top}px`,
        height: `${ROW_HEIGHT}px`,
        animationDelay: props.index < 10 ? `${props.index * 0.03}s` : undefined,
      }}
      data-fade={props.index < 10 ? 'true' : undefined}
      draggable={props.draggable}
      onDragStart={(event) => {
        if (!event.dataTransfer) return;
        event.dataTransfer.setData(RECORDINGS_TYPE, JSON.stringify(props.onDragIds(recording.id)));
        event.dataTransfer.effectAllowed = 'move';
      }}
      onClick={() => props.onPick(recording.id)}
    >
      {props.selecting && (
        <input
          type="checkbox"
          class="rec-row__check"
          checked={props.checked}
          aria-label={t('fd.selectRow', { title: recording.title })}
          onClick={(event) => event.stopPropagation()}
          onChange={() => props.onPick(recording.id)}
        />
      )}
      <div class="rec-row__body">
        <div class="rec-row__title" title={recording.title}>
          {recording.title}
        </div>
        <div class="rec-row__meta">
          {props.day} · {formatClockHms(recording.duration)}
          {props.folder && (
            <span class="rec-row__folder">
              <span class="rec-row__dot" style={{ background: props.folder.color ?? 'var(--text-3)' }} />
              {props.folder.path}
            </span>
          )}
        </div>
        <MiniWave peaks={recording.previewPeaks} />
      </div>
    </div>
  );
});

interface FolderLabel {
  path: string;
  color: string | null;
}

/**
 * Every folder's path and colour, built once per folder list: the rows are
 * memoised and must get the same object for the same folder at each scroll.
 */
function folderLabels(folders: readonly Folder[]): Map<string, FolderLabel> {
  return new Map(folders.map((folder) => [folder.id, { path: folderPath(folders, folder.id), color: folder.color }]));
}

export interface RecordingListProps {
  recordings: readonly Recording[];
  folders: readonly Folder[];
  showFolder: boolean;
  selectedId: string | null;
  selecting: boolean;
  checked: ReadonlySet<string>;
  draggable: boolean;
  inDrawer?: boolean;
  empty: string;
  onPick: (id: string) => void;
  onDragIds: (id: string) => string[];
}

export function RecordingList(props: RecordingListProps) {
  const { locale } = useI18n();
  const viewport = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState<number | null>(null);
  const labels = useMemo(() => folderLabels(props.folders), [props.folders]);
  // When the rows first arrive in a list drawn empty (the library's first
  // load), the rows in view are drawn first and the ones around them in a
  // task of their own, so that the task filling the list and its layout
  // hold only what is on screen. Not in the effect itself, which a
  // re-render in the same frame (the list's new height) would run at once.
  const [filled, setFilled] = useState(props.recordings.length > 0);
  const arriving = !filled && props.recordings.length > 0 && height !== null;
  useEffect(() => {
    if (!arriving) return;
    let live = true;
    void nextTask().then(() => live && setFilled(true));
    return () => {
      live = false;
    };
  }, [arriving]);

  useLayoutEffect(() => {
    const element = viewport.current;
    if (!element) return;
    const measure = () => setHeight(element.clientHeight > 0 ? element.clientHeight : null);
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  // A shorter list must not leave the viewport scrolled past its end.
  useEffect(() => {
    const element = viewport.current;
    if (element && element.scrollTop !== scrollTop) setScrollTop(element.scrollTop);
  }, [props.recordings.length]);

  if (props.recordings.length === 0) {
    return (
      <div class="rec-list rec-list--empty" ref={viewport}>
        <p class="rec-list__empty">{props.empty}</p>
      </div>
    );
  }

  const count = props.recordings.length;
  const range =
    height === null && props.inDrawer
      ? { start: 0, end: Math.min(count, UNMEASURED_ROWS) }
      : visibleRange(count, scrollTop, height ?? 0, arriving ? 0 : OVERSCAN);
  const now = new Date();
  const rows = [];
  for (let i = range.start; i < range.end; i += 1) {
    const recording = props.recordings[i];
    if (!recording) continue;
    const folder = props.showFolder && recording.folderId !== undefined ? labels.get(recording.folderId) : undefined;
    rows.push(
      <RecordingRow
        key={recording.id}
        recording={recording}
        index={i}
        top={i * ROW_HEIGHT}
        selected={recording.id === props.selectedId}
        selecting={props.selecting}
        checked={props.checked.has(recording.id)}
        draggable={props.draggable}
        folder={folder ?? null}
        day={relativeDay(recording.date, now, locale)}
        onPick={props.onPick}
        onDragIds={props.onDragIds}
      />,
    );
  }
  return (
    <div
      class="rec-list"
      ref={viewport}
      role="listbox"
      aria-multiselectable={props.selecting}
      onScroll={(event) => setScrollTop(event.currentTarget.scrollTop)}
    >
      <div class="rec-list__space" style={{ height: `${count * ROW_HEIGHT}px` }}>
        {rows}
      </div>
    </div>
  );
}
