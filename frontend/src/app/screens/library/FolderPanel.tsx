// The projects panel of the sidebar: the tree with counts, the drop targets
// for recordings and folders, and the dialogs that create, edit and delete
// projects.

import { useMemo, useState } from 'preact/hooks';
import type { JsonObject } from '../../../lib/api/common';
import type { Folder } from '../../../lib/api/folders';
import type { Recording } from '../../../lib/api/recordings';
import { useI18n } from '../../../lib/i18n';
import type { FolderInput } from '../../../lib/library/controller';
import {
  buildTree,
  canMoveFolder,
  countRecordings,
  filtersEqual,
  flattenTree,
  type FolderNode,
  type LibraryFilter,
} from '../../../lib/library/tree';
import { ConfirmDialog } from '../../../ui/ConfirmDialog';
import { carriesLibraryData, FOLDER_TYPE, readDraggedIds, RECORDINGS_TYPE } from './dnd';
import { FolderDialog, type FolderDialogState } from './FolderDialog';

export interface AssistantOffer {
  available: boolean;
  onOpen: () => void;
  onNeedsSetup: () => void;
}

export interface FolderPanelProps {
  folders: readonly Folder[];
  recordings: readonly Recording[];
  knowledgeProjects: readonly JsonObject[];
  filter: LibraryFilter;
  onFilterChange: (filter: LibraryFilter) => void;
  onCreate: (input: FolderInput) => void;
  onUpdate: (id: string, input: FolderInput) => void;
  onDelete: (id: string) => void;
  onMoveFolder: (id: string, parentId: string | null) => void;
  onMoveRecordings: (ids: string[], folderId: string | null) => void;
  /** A drop of recordings ended the drag: the sidebar leaves selection mode. */
  onRecordingsDropped: () => void;
  /** Recordings being dragged over the sidebar, or null. */
  dragCount: number | null;
  assistant?: AssistantOffer;
}

/** The target under the pointer: a folder id, "none" for "No project". */
type Target = string;

export function FolderPanel(props: FolderPanelProps) {
  const { t } = useI18n();
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());
  const [over, setOver] = useState<Target | null>(null);
  const [dialog, setDialog] = useState<FolderDialogState | null>(null);
  const [toDelete, setToDelete] = useState<Folder | null>(null);

  const tree = useMemo(() => buildTree(props.folders), [props.folders]);
  const counts = useMemo(
    () => countRecordings(tree, props.folders, props.recordings),
    [tree, props.folders, props.recordings],
  );
  const shown = useMemo(() => flattenTree(tree, collapsed), [tree, collapsed]);
  const dragging = props.dragCount !== null;

  const dropHandlers = (target: string | null) => {
    const key = target ?? 'none';
    return {
      onDragOver: (event: DragEvent) => {
        if (!carriesLibraryData(event.dataTransfer?.types)) return;
        event.preventDefault();
        if (event.dataTransfer) event.dataTransfer.dropEffect = 'move';
        if (over !== key) setOver(key);
      },
      onDragLeave: (event: DragEvent) => {
        const next = event.relatedTarget;
        if (next instanceof Node && (event.currentTarget as HTMLElement).contains(next)) return;
        setOver((current) => (current === key ? null : current));
      },
      onDrop: (event: DragEvent) => {
        event.preventDefault();
        setOver(null);
        const data = event.dataTransfer;
        if (!data) return;
        const recordings = data.getData(RECORDINGS_TYPE);
        if (recordings !== '') {
          const ids = readDraggedIds(recordings);
          if (ids && ids.length > 0) {
            props.onRecordingsDropped();
            props.onMoveRecordings(ids, target);
          }
          return;
        }
        const folderId = data.getData(FOLDER_TYPE);
        if (folderId !== '' && folderId !== target && canMoveFolder(props.folders, folderId, target)) {
          props.onMoveFolder(folderId, target);
        }
      },
    };
  };

  const toggle = (id: string) =>
    setCollapsed((current) => {
      const next = new Set(current);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  const deleteTarget = (folder: Folder) => {
    const parent = folder.parentId === null ? undefined : props.folders.find((f) => f.id === folder.parentId);
    return parent ? parent.name : t('fd.deleteTargetRoot');
  };

  const node = ({ folder, depth, children }: FolderNode) => {
    const name = folder.name;
    const selected = filtersEqual(props.filter, { folderId: folder.id });
    return (
      <li
        key={folder.id}
        class="tree-node"
        role="treeitem"
        aria-selected={selected}
        aria-expanded={children.length > 0 ? !collapsed.has(folder.id) : undefined}
        data-over={over === folder.id ? 'true' : undefined}
        data-available={dragging ? 'true' : undefined}
        data-testid="folder-node"
        data-id={folder.id}
        style={{ paddingLeft: `${4 + depth * 14}px` }}
        draggable
        onDragStart={(event) => {
          event.stopPropagation();
          if (!event.dataTransfer) return;
          event.dataTransfer.setData(FOLDER_TYPE, folder.id);
          event.dataTransfer.effectAllowed = 'move';
        }}
        {...dropHandlers(folder.id)}
      >
        {children.length > 0 ? (
          <button
            type="button"
            class="tree-node__toggle"
            aria-label={t(collapsed.has(folder.id) ? 'fd.expand' : 'fd.collapse', { name })}
            onClick={() => toggle(folder.id)}
          >
            {collapsed.has(folder.id) ? '▸' : '▾'}
          </button>
        ) : (
          <span class="tree-node__toggle" />
        )}
        <span class="tree-node__icon" style={{ color: folder.color ?? 'var(--text-3)' }} aria-hidden="true">
          ■
        </span>
        <button type="button" class="tree-node__name" onClick={() => props.onFilterChange({ folderId: folder.id })}>
          {name}
        </button>
        <span class="tree-node__count">{counts.byFolder.get(folder.id) ?? 0}</span>
        <span class="tree-node__actions">
          <button
            type="button"
            aria-label={t('fd.newSub', { name })}
            title={t('fd.newSub', { name })}
            onClick={() => setDialog({ mode: 'create', parentId: folder.id })}
          >
            +
          </button>
          <button
            type="button"
            aria-label={t('fd.edit', { name })}
            title={t('fd.edit', { name })}
            onClick={() => setDialog({ mode: 'edit', folder })}
          >
            ✎
          </button>
          <button
            type="button"
            aria-label={t('fd.delete', { name })}
            title={t('fd.delete', { name })}
            onClick={() => setToDelete(folder)}
          >
            ×
          </button>
        </span>
      </li>
    );
  };

  return (
    <section class="folder-panel">
      <header class="folder-panel__head">
        <span class="folder-panel__title">{t('fd.projects')}</span>
        {props.assistant && (
          <button
            type="button"
            class="icon-button"
            aria-label={t('fd.assistant')}
            title={t(props.assistant.available ? 'fd.assistant' : 'fd.assistantNeedsAi')}
            data-unavailable={props.assistant.available ? undefined : 'true'}
            onClick={props.assistant.available ? props.assistant.onOpen : props.assistant.onNeedsSetup}
          >
            ✦
          </button>
        )}
        <button
          type="button"
          class="icon-button"
          aria-label={t('fd.new')}
          title={t('fd.new')}
          onClick={() => setDialog({ mode: 'create', parentId: null })}
        >
          +
        </button>
      </header>
      <ul class="folder-tree" role="tree" aria-label={t('fd.treeAria')}>
        <li class="tree-node tree-node--fixed" role="treeitem" aria-selected={props.filter === 'all'}>
          <button type="button" class="tree-node__name" onClick={() => props.onFilterChange('all')}>
            {t('fd.all')}
          </button>
          <span class="tree-node__count">{counts.total}</span>
        </li>
        {shown.map(node)}
        <li
          class="tree-node tree-node--fixed"
          role="treeitem"
          aria-selected={props.filter === 'none'}
          data-over={over === 'none' ? 'true' : undefined}
          data-available={dragging ? 'true' : undefined}
          data-testid="folder-none"
          {...dropHandlers(null)}
        >
          <button type="button" class="tree-node__name" onClick={() => props.onFilterChange('none')}>
            {t('fd.none')}
          </button>
          <span class="tree-node__count">{counts.unfiled}</span>
        </li>
      </ul>
      {props.folders.length === 0 && !dragging && (
        <div class="folder-panel__empty">
          <button type="button" class="button" onClick={() => setDialog({ mode: 'create', parentId: null })}>
            {t('fd.createFirst')}
          </button>
          <p>{t('fd.emptyTree')}</p>
        </div>
      )}
      {dragging && <p class="folder-panel__hint">{t('fd.dropHint')}</p>}
      {dialog && (
        <FolderDialog
          state={dialog}
          folders={props.folders}
          knowledgeProjects={props.knowledgeProjects}
          onClose={() => setDialog(null)}
          onSubmit={(input) => {
            if (dialog.mode === 'edit') props.onUpdate(dialog.folder.id, input);
            else props.onCreate(input);
          }}
        />
      )}
      <ConfirmDialog
        open={toDelete !== null}
        title={t('fd.deleteTitle')}
        message={toDelete ? t('fd.deleteMessage', { name: toDelete.name, target: deleteTarget(toDelete) }) : ''}
        confirmLabel={t('fd.deleteConfirm')}
        cancelLabel={t('fd.cancel')}
        onCancel={() => setToDelete(null)}
        onConfirm={() => {
          const folder = toDelete;
          setToDelete(null);
          if (folder) props.onDelete(folder.id);
        }}
      />
    </section>
  );
}
