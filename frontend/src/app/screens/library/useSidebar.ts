// What the library sidebar keeps besides its props: the search, the
// selection of recordings, the count being dragged and the narrow window's
// drawer, with the handlers the list and the projects panel call.

import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Folder } from '../../../lib/api/folders';
import type { Recording } from '../../../lib/api/recordings';
import type { I18nBinding } from '../../../lib/i18n';
import { filterRecordings, type LibraryFilter } from '../../../lib/library/tree';
import { readDraggedIds, RECORDINGS_TYPE } from './dnd';

export const NO_CHECKS: ReadonlySet<string> = new Set();

/** The name of the view the filter shows: a project's, "No project" or "All". */
export function viewName(filter: LibraryFilter, folders: readonly Folder[], t: I18nBinding['t']): string {
  if (filter === 'none') return t('fd.none');
  if (filter !== 'all') {
    const folder = folders.find((f) => f.id === filter.folderId);
    if (folder) return folder.name;
  }
  return t('fd.all');
}

export interface SidebarInputs {
  recordings: readonly Recording[];
  folders: readonly Folder[];
  filter: LibraryFilter;
  collapseLocked: boolean;
  onSelect: (id: string) => void;
  tp: I18nBinding['tp'];
}

export function useSidebar({ recordings, folders, filter, collapseLocked, onSelect, tp }: SidebarInputs) {
  const [search, setSearch] = useState('');
  const [selecting, setSelecting] = useState(false);
  const [checked, setChecked] = useState<ReadonlySet<string>>(NO_CHECKS);
  const [dragCount, setDragCount] = useState<number | null>(null);
  const [drawerOpen, setDrawerOpen] = useState(false);
  const dragImage = useRef<HTMLDivElement>(null);
  const railButton = useRef<HTMLButtonElement>(null);

  const shown = useMemo(() => filterRecordings(recordings, folders, filter, search), [recordings, folders, filter, search]);

  const leaveSelection = useCallback(() => {
    setSelecting(false);
    setChecked(NO_CHECKS);
  }, []);

  // The drawer belongs to narrow windows only.
  useEffect(() => {
    if (!collapseLocked) setDrawerOpen(false);
  }, [collapseLocked]);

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
      onSelect(id);
    },
    [selecting, onSelect],
  );

  const onDrawerPick = useCallback(
    (id: string) => {
      onSelect(id);
      closeDrawer();
    },
    [onSelect, closeDrawer],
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

  const allChecked = checked.size === shown.length && shown.length > 0;

  return {
    search,
    setSearch,
    shown,
    selecting,
    startSelecting: () => setSelecting(true),
    leaveSelection,
    checked,
    allChecked,
    /** Checks every shown recording, or none once all are. */
    toggleAll: () => setChecked(allChecked ? NO_CHECKS : new Set(shown.map((r) => r.id))),
    clearChecks: () => setChecked(NO_CHECKS),
    dragCount,
    dropped: () => {
      setDragCount(null);
      leaveSelection();
    },
    drawerOpen,
    toggleDrawer: () => setDrawerOpen((open) => !open),
    closeDrawer,
    dragImage,
    railButton,
    onPick,
    onDrawerPick,
    onDragIds,
    listDragHandlers,
  };
}
