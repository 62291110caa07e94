// The wiki picker of the ready view and the consultation setup: a trigger
// that names the chosen wiki with its documents and folder state, and a
// searchable list (an ARIA combobox) to choose another or none.

import { useEffect, useId, useRef, useState } from 'preact/hooks';
import { t, tp, type TranslationKey } from '../../../lib/i18n';
import { folderHealth, folderStatusKey, type FolderState } from '../../../lib/knowledge/folderWatch';
import { Icon } from '../../../ui/Icon';

export interface PickerProject {
  id: string;
  name: string;
  color?: string;
  documentCount?: number;
}

export type PickerFolder = FolderState & { documentCount?: number };

/** The chosen wiki's linked folders as the folder watch holds them. */
export interface PickerFolders {
  folders: readonly PickerFolder[];
  /** The list could not be loaded. */
  error: string | null;
}

/** One line on the state of a wiki's folders. */
export function folderSummaryKey(state: PickerFolders, documentCount: number): TranslationKey {
  if (state.error !== null) return 'rag.picker.syncCheckFailed';
  const { folders } = state;
  if (folders.length === 0) return documentCount > 0 ? 'rag.picker.noFoldersImported' : 'rag.picker.noFolders';
  if (folders.some((f) => f.status === 'unavailable')) return 'rag.folder.unavailable';
  if (folders.some((f) => folderHealth(f) === 'attention')) return 'rag.picker.needAttention';
  if (folders.some((f) => f.status === 'indexing')) return 'rag.picker.syncing';
  return folderStatusKey(folders[0] as PickerFolder);
}

/** The options shown for a search: "No wiki" first, then the wikis whose name contains it. */
export function matchingProjects(projects: readonly PickerProject[], search: string): PickerProject[] {
  const needle = search.trim().toLowerCase();
  return projects.filter((p) => p.name.toLowerCase().includes(needle));
}

export interface WikiPickerProps {
  projects: readonly PickerProject[];
  selectedId: string | null;
  onChange: (id: string | null) => void;
  onManage?: () => void;
  disabled?: boolean;
  label?: string;
  /** The chosen wiki's folders; without it the trigger names no folder state. */
  folders?: PickerFolders;
}

export function WikiPicker(props: WikiPickerProps) {
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState('');
  const [active, setActive] = useState(0);
  const trigger = useRef<HTMLButtonElement>(null);
  const searchField = useRef<HTMLInputElement>(null);
  const wasOpen = useRef(false);
  const listId = useId();
  const optionId = (index: number) => `${listId}-${index}`;

  const selected = props.projects.find((p) => p.id === props.selectedId) ?? null;
  const matches = open ? matchingProjects(props.projects, search) : [];
  const options: (PickerProject | null)[] = [null, ...matches];
  const activeIndex = Math.min(active, options.length - 1);

  useEffect(() => {
    if (props.disabled && open) {
      setOpen(false);
      setSearch('');
    }
  }, [props.disabled]);

  useEffect(() => {
    if (open) searchField.current?.focus();
    else if (wasOpen.current) trigger.current?.focus();
    wasOpen.current = open;
  }, [open]);

  const close = () => {
    setOpen(false);
    setSearch('');
    setActive(0);
  };
  const choose = (project: PickerProject | null) => {
    props.onChange(project?.id ?? null);
    close();
  };

  const documents = selected?.documentCount ?? 0;
  const inFolders = props.folders?.folders.reduce((sum, f) => sum + (f.documentCount ?? 0), 0) ?? 0;
  const detail = selected
    ? [
        tp('rag.documents', documents),
        props.folders ? t(folderSummaryKey(props.folders, documents)) : null,
        inFolders > 0 ? t('rag.picker.inFolders', { count: inFolders }) : null,
      ]
        .filter((part) => part !== null)
        .join(' · ')
    : t('rag.picker.noneHint');

  return (
    <div class="wiki-picker" data-open={open}>
      <span class="wiki-picker__label" id={`${listId}-label`}>
        {props.label ?? t('rag.picker.label')}
      </span>
      <button
        ref={trigger}
        type="button"
        class="wiki-picker__trigger"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-labelledby={`${listId}-label ${listId}-value`}
        disabled={props.disabled}
        onClick={() => (open ? close() : setOpen(true))}
      >
        {selected && <span class="wiki-picker__swatch" style={{ background: selected.color }} aria-hidden="true" />}
        <span class="wiki-picker__value">
          <span id={`${listId}-value`} class="wiki-picker__name">
            {selected?.name ?? t('rag.picker.none')}
          </span>
          <span class="wiki-picker__detail">{detail}</span>
        </span>
        <Icon name="chevronDown" size={14} />
      </button>
      {open && (
        <div
          class="wiki-picker__chooser"
          onKeyDown={(event) => {
            if (event.key !== 'Escape') return;
            event.preventDefault();
            event.stopPropagation();
            close();
          }}
        >
          <input
            ref={searchField}
            class="wiki-picker__search"
            type="search"
            role="combobox"
            aria-expanded="true"
            aria-controls={listId}
            aria-autocomplete="list"
            aria-activedescendant={optionId(activeIndex)}
            aria-label={t('rag.picker.search')}
            placeholder={t('rag.picker.search')}
            value={search}
            onInput={(event) => {
              setSearch(event.currentTarget.value);
              setActive(0);
            }}
            onKeyDown={(event) => {
              if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
                event.preventDefault();
                const step = event.key === 'ArrowDown' ? 1 : -1;
                setActive((activeIndex + step + options.length) % options.length);
              } else if (event.key === 'Enter') {
                event.preventDefault();
                choose(options[activeIndex] ?? null);
              }
            }}
          />
          <ul id={listId} class="wiki-picker__options" role="listbox" aria-label={t('rag.picker.available')}>
            {options.map((project, index) => {
              const isSelected = (project?.id ?? null) === props.selectedId;
              return (
                <li
                  key={project?.id ?? ''}
                  id={optionId(index)}
                  role="option"
                  tabIndex={-1}
                  aria-selected={isSelected}
                  data-active={index === activeIndex}
                  class="wiki-picker__option"
                  onPointerMove={() => setActive(index)}
                  onClick={() => choose(project)}
                  onKeyDown={(event) => {
                    if (event.key === 'Enter' || event.key === ' ') {
                      event.preventDefault();
                      choose(project);
                    }
                  }}
                >
                  {project ? (
                    <>
                      <span class="wiki-picker__swatch" style={{ background: project.color }} aria-hidden="true" />
                      <span class="wiki-picker__name">{project.name}</span>
                      <span class="wiki-picker__detail">{tp('rag.documents', project.documentCount ?? 0)}</span>
                    </>
                  ) : (
                    <>
                      <span class="wiki-picker__name">{t('rag.picker.none')}</span>
                      <span class="wiki-picker__detail">{t('rag.picker.noneHint')}</span>
                    </>
                  )}
                  {isSelected && <Icon name="check" size={14} />}
                </li>
              );
            })}
          </ul>
          {search.trim() !== '' && matches.length === 0 && (
            <p class="wiki-picker__empty">{t('rag.picker.noResults')}</p>
          )}
          {props.onManage && (
            <button
              type="button"
              class="wiki-picker__manage"
              onClick={() => {
                close();
                props.onManage?.();
              }}
            >
              {t('rag.picker.manage')}
            </button>
          )}
        </div>
      )}
    </div>
  );
}
