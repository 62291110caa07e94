// The library sidebar: header, search, projects, the list of recordings and
// the selection bar; collapsed, a narrow rail that opens a drawer in small
// windows. It shows what it is given and reports through its callbacks.

import type { ComponentChildren } from 'preact';
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Folder } from '../../../lib/api/folders';
import type { Recording } from '../../../lib/api/recordings';
import { useI18n } from '../../../lib/i18n';
import type { FolderSuggestion } from '../../../lib/library/controller';
import { twoDigitCount } from '../../../lib/library/format';
import { filterRecordings, type LibraryFilter } from '../../../lib/library/tree';
import { ConfirmDialog } from '../../../ui/ConfirmDialog';
import { pageModifierLabel } from '../../../ui/keys';
import { readDraggedIds, RECORDINGS_TYPE } from './dnd';
import { FolderPanel, type FolderPanelProps } from './FolderPanel';
import { MoveToMenu } from './MoveToMenu';
import { RecordingList } from './RecordingList';

/** What the sidebar passes on to its projects panel, with the suggestion banner's inputs. */
export type FolderPanelInputs = Omit<FolderPanelProps, 'recordings' | 'onRecordingsDropped' | 'dragCount'> & {
  /** The first pending suggestion with its recording's title ("" when it left the list). */
  suggestion: { recordingTitle: string; suggestion: FolderSuggestion } | null;
  onAcceptSuggestion: () => void;
  onDismissSuggestion: () => void;
};

export interface SidebarProps {
  recordings: readonly Recording[];
  selectedId: string | null;
  onSelect: (id: string) => void;
  onDeleteRecordings: (ids: string[]) => void;
  onImportAudio: () => void;
  onOpenKnowledge: () => void;
  knowledgeOpen: boolean;
  collapsed: boolean;
  onToggleCollapse: () => void;
  /** Narrow window: the sidebar stays collapsed and its rail opens a drawer. */
  collapseLocked: boolean;
  loadError?: string | null;
  onRetryLoad?: () => void;
  folderPanel?: FolderPanelInputs;
}

const NO_CHECKS: ReadonlySet<string> = new Set();

function viewName(filter: LibraryFilter, folders: readonly Folder[], t: ReturnType<typeof useI18n>['t']): string {
  if (filter === 'none') return t('fd.none');
  if (filter !== 'all') {
    const folder = folders.find((f) => f.id === filter.folderId);
    if (folder) return folder.name;
  }
  return t('fd.all');
}

export function Sidebar(props: SidebarProps) {
  const { t, tp } = useI18n();
  const [search, setSearch] = useState('');
  const [selecting, setSelecting] = useState(false);
  const [checked, setChecked] = useState<ReadonlySet<string>>(NO_CHECKS);
  const [dragCount, setDragCount] = useState<number | null>(null);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [drawerOpen, setDrawerOpen] = useState(false);
  const dragImage = useRef<HTMLDivElement>(null);
  const railButton = useRef<HTMLButtonElement>(null);
  const panel = props.folderPanel;
  const filter = panel?.filter ?? 'all';
  const folders = panel?.folders ?? [];

  const shown = useMemo(
    () => filterRecordings(props.recordings, folders, filter, search),
    [props.recordings, folders, filter, search],
  );

  const leaveSelection = useCallback(() => {
    setSelecting(false);
    setChecked(NO_CHECKS);
  }, []);

  // The drawer belongs to narrow windows only.
  useEffect(() => {
    if (!props.collapseLocked) setDrawerOpen(false);
  }, [props.collapseLocked]);

  const closeDrawer = useCallback(() => {
    setDrawerOpen(false);
    railButton.current?.focus();
  }, []);

  const onPick = useCallback(
    (id: string) => {
      if (selecting) {
        setChecked((current) => {
          const next = new Set(current);
          if (next.has(id)) next.delete(id);
          else next.add(id);
          return next;
        });
        return;
      }
      props.onSelect(id);
    },
    [selecting, props.onSelect],
  );

  const onDrawerPick = useCallback(
    (id: string) => {
      props.onSelect(id);
      closeDrawer();
    },
    [props.onSelect, closeDrawer],
  );

  // Read through a ref: a callback that changed with every check would be a
  // new prop for every memoised row, and each click would redraw them all.
  const checkedRef = useRef(checked);
  checkedRef.current = checked;
  const onDragIds = useCallback((id: string) => {
    const current = checkedRef.current;
    return current.has(id) ? [...current] : [id];
  }, []);

  const listDragHandlers = (withImage: boolean) => ({
    onDragStart: (event: DragEvent) => {
      const data = event.dataTransfer;
      if (!data || !Array.from(data.types).includes(RECORDINGS_TYPE)) return;
      const count = readDraggedIds(data.getData(RECORDINGS_TYPE))?.length ?? 1;
      setDragCount(count);
      const image = dragImage.current;
      if (withImage && image) {
        image.textContent = tp('fd.dragCount', count);
        data.setDragImage(image, 12, 12);
      }
    },
    onDragEnd: () => setDragCount(null),
  });

  const emptyText =
    props.recordings.length === 0
      ? t('sb.noRecordings')
      : search.trim() !== ''
        ? t('sb.noMatch', { query: search })
        : t('fd.filterNone');

  const list = (inDrawer: boolean) =>
    props.loadError ? (
      <div class="rec-list rec-list--empty" role="alert">
        <p class="rec-list__empty">{t('sb.loadFailed', { error: props.loadError })}</p>
        {props.onRetryLoad && (
          <button type="button" class="button" onClick={props.onRetryLoad}>
            {t('sb.retry')}
          </button>
        )}
      </div>
    ) : (
      <div class="rec-list-frame" {...listDragHandlers(!inDrawer)}>
        <RecordingList
          recordings={shown}
          folders={folders}
          showFolder={filter === 'all' && panel !== undefined}
          selectedId={props.selectedId}
          selecting={!inDrawer && selecting}
          checked={inDrawer ? NO_CHECKS : checked}
          draggable={panel !== undefined}
          inDrawer={inDrawer}
          empty={emptyText}
          onPick={inDrawer ? onDrawerPick : onPick}
          onDragIds={onDragIds}
        />
      </div>
    );

  const searchField = (
    <input
      type="search"
      class="sidebar__search"
      value={search}
      placeholder={t('sb.filterPlaceholder')}
      aria-label={t('sb.filterAria')}
      onInput={(event) => setSearch(event.currentTarget.value)}
    />
  );

  const folderPanel = panel && (
    <>
      <FolderPanel
        folders={panel.folders}
        recordings={props.recordings}
        knowledgeProjects={panel.knowledgeProjects}
        filter={panel.filter}
        onFilterChange={(next) => {
          setChecked(NO_CHECKS);
          panel.onFilterChange(next);
        }}
        onCreate={panel.onCreate}
        onUpdate={panel.onUpdate}
        onDelete={panel.onDelete}
        onMoveFolder={panel.onMoveFolder}
        onMoveRecordings={panel.onMoveRecordings}
        onRecordingsDropped={() => {
          setDragCount(null);
          leaveSelection();
        }}
        dragCount={dragCount}
        assistant={panel.assistant}
      />
      {panel.suggestion && (
        <div class="suggestion-banner" role="status" data-testid="suggestion-banner">
          <span class="suggestion-banner__label">{t('fd.suggestion')}</span>
          <span class="suggestion-banner__title">{panel.suggestion.recordingTitle}</span>
          <span class="suggestion-banner__target">
            {panel.suggestion.suggestion.folderId === undefined
              ? t('fd.suggestNewLabel', { path: panel.suggestion.suggestion.folderPath })
              : panel.suggestion.suggestion.folderPath}
          </span>
          <span class="suggestion-banner__actions">
            <button type="button" class="button button--primary" onClick={panel.onAcceptSuggestion}>
              {t(panel.suggestion.suggestion.folderId === undefined ? 'fd.suggestCreate' : 'fd.suggestMove')}
            </button>
            <button type="button" class="button" onClick={panel.onDismissSuggestion}>
              {t('fd.suggestDismiss')}
            </button>
          </span>
        </div>
      )}
    </>
  );

  const count = twoDigitCount(props.recordings.length);
  const importButton = (
    <button
      type="button"
      class="icon-button"
      aria-label={t('sb.importAudio')}
      title={t('sb.importAudioTitle')}
      onClick={props.onImportAudio}
    >
      ⤓
    </button>
  );
  const knowledgeButton = (
    <button
      type="button"
      class="sidebar__knowledge"
      aria-current={props.knowledgeOpen ? 'page' : undefined}
      onClick={props.onOpenKnowledge}
    >
      {t('sb.knowledgeBases')}
    </button>
  );

  if (props.collapsed || props.collapseLocked) {
    return (
      <aside class="sidebar sidebar--rail" data-testid="library-sidebar" data-state="collapsed">
        <button
          ref={railButton}
          type="button"
          class="icon-button"
          aria-label={t(props.collapseLocked ? 'sb.openRecordings' : 'sb.expandRecordings')}
          title={props.collapseLocked ? t('sb.openMenuTitle') : t('sb.expandRecordings')}
          aria-expanded={props.collapseLocked ? drawerOpen : false}
          onClick={() => (props.collapseLocked ? setDrawerOpen((open) => !open) : props.onToggleCollapse())}
        >
          ☰
        </button>
        {importButton}
        {knowledgeButton}
        <span class="sidebar__count" title={tp('sb.countTitle', props.recordings.length)}>
          {count}
        </span>
        {drawerOpen && (
          <Drawer title={t('sb.recordings')} count={count} closeLabel={t('sb.closeMenu')} onClose={closeDrawer}>
            {searchField}
            {folderPanel}
            {list(true)}
          </Drawer>
        )}
      </aside>
    );
  }

  return (
    <aside class="sidebar" data-testid="library-sidebar" data-state="open">
      <header class="sidebar__head">
        <h2 class="sidebar__title">{t('sb.recordings')}</h2>
        <span class="sidebar__count" data-testid="recording-count">
          {count}
        </span>
        {importButton}
        <button
          type="button"
          class="icon-button"
          aria-label={t('sb.collapse')}
          title={t('sb.collapse')}
          onClick={props.onToggleCollapse}
        >
          «
        </button>
      </header>
      {searchField}
      {folderPanel}
      {panel && props.recordings.length > 0 && (
        <div class="sidebar__toolbar">
          <span class="sidebar__view">{viewName(filter, folders, t)}</span>
          <span class="sidebar__shown">{shown.length}</span>
          <button
            type="button"
            class="button button--small"
            aria-pressed={selecting}
            onClick={() => (selecting ? leaveSelection() : setSelecting(true))}
          >
            {t(selecting ? 'fd.selectDone' : 'fd.select')}
          </button>
        </div>
      )}
      {list(false)}
      {selecting && (
        <div class="selection-bar" role="toolbar" aria-label={t('fd.selectionAria')}>
          <span>{tp('fd.selectedCount', checked.size)}</span>
          <button
            type="button"
            class="link-button"
            onClick={() =>
              setChecked(
                checked.size === shown.length && shown.length > 0 ? NO_CHECKS : new Set(shown.map((r) => r.id)),
              )
            }
          >
            {t(checked.size === shown.length && shown.length > 0 ? 'fd.selectNone' : 'fd.selectAll')}
          </button>
          <MoveToMenu
            folders={folders}
            disabled={checked.size === 0}
            onPick={(folderId) => {
              const ids = [...checked];
              leaveSelection();
              panel?.onMoveRecordings(ids, folderId);
            }}
          />
          <button
            type="button"
            class="button button--danger"
            disabled={checked.size === 0}
            onClick={() => setConfirmDelete(true)}
          >
            {t('fd.deleteSelected')}
          </button>
        </div>
      )}
      <footer class="sidebar__foot">
        {knowledgeButton}
        <span class="sidebar__hint">
          {pageModifierLabel()} K {t('sb.search')}
        </span>
      </footer>
      <div class="drag-image" ref={dragImage} aria-hidden="true" />
      <ConfirmDialog
        open={confirmDelete}
        title={tp('fd.deleteRecsTitle', checked.size)}
        message={t('fd.deleteRecsMessage')}
        confirmLabel={t('fd.deleteRecsConfirm')}
        cancelLabel={t('common.cancel')}
        onCancel={() => setConfirmDelete(false)}
        onConfirm={() => {
          const ids = [...checked];
          setConfirmDelete(false);
          leaveSelection();
          props.onDeleteRecordings(ids);
        }}
      />
    </aside>
  );
}

interface DrawerProps {
  title: string;
  count: string;
  closeLabel: string;
  onClose: () => void;
  children: ComponentChildren;
}

/** A non-modal panel over the window; its close button takes the focus, Escape closes it. */
function Drawer({ title, count, closeLabel, onClose, children }: DrawerProps) {
  const close = useRef<HTMLButtonElement>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  useEffect(() => {
    close.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      // A dialog opened from the drawer handles its own Escape first.
      if (document.querySelector('.modal-overlay')) return;
      event.preventDefault();
      onCloseRef.current();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);
  return (
    <div class="sidebar-drawer" role="dialog" aria-modal="false" aria-label={title} data-testid="library-drawer">
      <header class="sidebar__head">
        <h2 class="sidebar__title">{title}</h2>
        <span class="sidebar__count">{count}</span>
        <button ref={close} type="button" class="icon-button" aria-label={closeLabel} onClick={onClose}>
          ×
        </button>
      </header>
      {children}
    </div>
  );
}
