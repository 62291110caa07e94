// "Move to…" of the selection bar: a keyboard-driven menu of the projects.

import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Folder } from '../../../lib/api/folders';
import { useI18n } from '../../../lib/i18n';
import { buildTree, flattenTree, folderPath } from '../../../lib/library/tree';

export interface MoveToMenuProps {
  folders: readonly Folder[];
  disabled: boolean;
  onPick: (folderId: string | null) => void;
}

export function MoveToMenu({ folders, disabled, onPick }: MoveToMenuProps) {
  const { t } = useI18n();
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const nodes = useMemo(() => flattenTree(buildTree(folders)), [folders]);
  const isOpen = open && !disabled;

  useEffect(() => {
    if (!isOpen) return;
    menu.current?.querySelector<HTMLElement>('[role="menuitem"]')?.focus();
    const onPointerDown = (event: PointerEvent) => {
      const target = event.target as Node | null;
      if (target && (menu.current?.contains(target) || button.current?.contains(target))) return;
      setOpen(false);
    };
    document.addEventListener('pointerdown', onPointerDown, true);
    return () => document.removeEventListener('pointerdown', onPointerDown, true);
  }, [isOpen]);

  const pick = (folderId: string | null) => {
    setOpen(false);
    onPick(folderId);
  };

  const onMenuKey = (event: KeyboardEvent) => {
    const items = [...(menu.current?.querySelectorAll<HTMLElement>('[role="menuitem"]') ?? [])];
    const index = items.indexOf(document.activeElement as HTMLElement);
    let next: number | null = null;
    if (event.key === 'ArrowDown') next = index < 0 || index === items.length - 1 ? 0 : index + 1;
    else if (event.key === 'ArrowUp') next = index <= 0 ? items.length - 1 : index - 1;
    else if (event.key === 'Home') next = 0;
    else if (event.key === 'End') next = items.length - 1;
    else if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      setOpen(false);
      button.current?.focus();
      return;
    } else if (event.key === 'Tab') {
      setOpen(false);
      return;
    }
    if (next === null) return;
    event.preventDefault();
    items[next]?.focus();
  };

  return (
    <span class="move-to">
      <button
        ref={button}
        type="button"
        class="button"
        aria-label={t('fd.moveToAria')}
        aria-haspopup="menu"
        aria-expanded={isOpen}
        disabled={disabled}
        onClick={() => setOpen((value) => !value)}
        onKeyDown={(event) => {
          if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
            event.preventDefault();
            setOpen(true);
          }
        }}
      >
        {t('fd.moveTo')}
      </button>
      {isOpen && (
        <div class="move-to__menu" role="menu" ref={menu} onKeyDown={onMenuKey}>
          <button type="button" role="menuitem" class="move-to__item" onClick={() => pick(null)}>
            {t('fd.moveToNone')}
          </button>
          {nodes.length > 0 && <div class="move-to__separator" role="separator" />}
          {nodes.map(({ folder, depth }) => (
            <button
              key={folder.id}
              type="button"
              role="menuitem"
              class="move-to__item"
              style={{ paddingLeft: `${8 + depth * 14}px`, color: folder.color ?? undefined }}
              title={folderPath(folders, folder.id)}
              onClick={() => pick(folder.id)}
            >
              {folder.name}
            </button>
          ))}
        </div>
      )}
    </span>
  );
}
