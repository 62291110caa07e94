// The library sidebar: header, search, projects, the list of recordings and
// the selection bar; collapsed, a narrow rail that opens a drawer in small
// windows. It shows what it is given and reports through its callbacks; what
// it keeps of its own is in useSidebar.

import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import type { Recording } from '../../../lib/api/recordings';
import { useI18n } from '../../../lib/i18n';
import type { FolderSuggestion } from '../../../lib/library/controller';
import { twoDigitCount } from '../../../lib/library/format';
import { ConfirmDialog } from '../../../ui/ConfirmDialog';
import { pageModifierLabel } from '../../../ui/keys';
import { FolderPanel, type FolderPanelProps } from './FolderPanel';
import { MoveToMenu } from './MoveToMenu';
import { RecordingList } from './RecordingList';
import { NO_CHECKS, useSidebar, viewName } from './useSidebar';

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

export function Sidebar(props: SidebarProps) {
  const { t, tp } = useI18n();
  const panel = props.folderPanel;
  const filter = panel?.filter ?? 'all';
  const folders = panel?.folders ?? [];
  const bar = useSidebar({
    recordings: props.recordings,
    folders,
    filter,
    collapseLocked: props.collapseLocked,
    onSelect: props.onSelect,
    tp,
  });
  const { search, shown, selecting, checked } = bar;
  const [confirmDelete, setConfirmDelete] = useState(false);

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
      <div class="rec-list-frame" {...bar.listDragHandlers(!inDrawer)}>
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
          onPick={inDrawer ? bar.onDrawerPick : bar.onPick}
          onDragIds={bar.onDragIds}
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
      onInput={(event) => bar.setSearch(event.currentTarget.value)}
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
          bar.clearChecks();
          panel.onFilterChange(next);
        }}
        onCreate={panel.onCreate}
        onUpdate={panel.onUpdate}
        onDelete={panel.onDelete}
        onMoveFolder={panel.onMoveFolder}
        onMoveRecordings={panel.onMoveRecordings}
        onRecordingsDropped={bar.dropped}
        dragCount={bar.dragCount}
        assistant={panel.assistant}
      />
      {panel.suggestion && (
        <SuggestionBanner
          suggestion={panel.suggestion}
          onAccept={panel.onAcceptSuggestion}
          onDismiss={panel.onDismissSuggestion}
        />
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
          ref={bar.railButton}
          type="button"
          class="icon-button"
          aria-label={t(props.collapseLocked ? 'sb.openRecordings' : 'sb.expandRecordings')}
          title={props.collapseLocked ? t('sb.openMenuTitle') : t('sb.expandRecordings')}
          aria-expanded={props.collapseLocked ? bar.drawerOpen : false}
          onClick={() => (props.collapseLocked ? bar.toggleDrawer() : props.onToggleCollapse())}
        >
          ☰
        </button>
        {importButton}
        {knowledgeButton}
        <span class="sidebar__count" title={tp('sb.countTitle', props.recordings.length)}>
          {count}
        </span>
        {bar.drawerOpen && (
          <Drawer title={t('sb.recordings')} count={count} closeLabel={t('sb.closeMenu')} onClose={bar.closeDrawer}>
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
            onClick={() => (selecting ? bar.leaveSelection() : bar.startSelecting())}
          >
            {t(selecting ? 'fd.selectDone' : 'fd.select')}
          </button>
        </div>
      )}
      {list(false)}
      {selecting && (
        <div class="selection-bar" role="toolbar" aria-label={t('fd.selectionAria')}>
          <span>{tp('fd.selectedCount', checked.size)}</span>
          <button type="button" class="link-button" onClick={bar.toggleAll}>
            {t(bar.allChecked ? 'fd.selectNone' : 'fd.selectAll')}
          </button>
          <MoveToMenu
            folders={folders}
            disabled={checked.size === 0}
            onPick={(folderId) => {
              const ids = [...checked];
              bar.leaveSelection();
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
      <div class="drag-image" ref={bar.dragImage} aria-hidden="true" />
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
          bar.leaveSelection();
          props.onDeleteRecordings(ids);
        }}
      />
    </aside>
  );
}

function SuggestionBanner(props: {
  suggestion: { recordingTitle: string; suggestion: FolderSuggestion };
  onAccept: () => void;
  onDismiss: () => void;
}) {
  const { t } = useI18n();
  const { recordingTitle, suggestion } = props.suggestion;
  const creates = suggestion.folderId === undefined;
  return (
    <div class="suggestion-banner" role="status" data-testid="suggestion-banner">
      <span class="suggestion-banner__label">{t('fd.suggestion')}</span>
      <span class="suggestion-banner__title">{recordingTitle}</span>
      <span class="suggestion-banner__target">
        {creates ? t('fd.suggestNewLabel', { path: suggestion.folderPath }) : suggestion.folderPath}
      </span>
      <span class="suggestion-banner__actions">
        <button type="button" class="button button--primary" onClick={props.onAccept}>
          {t(creates ? 'fd.suggestCreate' : 'fd.suggestMove')}
        </button>
        <button type="button" class="button" onClick={props.onDismiss}>
          {t('fd.suggestDismiss')}
        </button>
      </span>
    </div>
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
