// Creating and editing a project (a folder of recordings).

import { useId, useMemo, useState } from 'preact/hooks';
import type { JsonObject } from '../../../lib/api/common';
import type { Folder } from '../../../lib/api/folders';
import { useI18n, type TranslationKey } from '../../../lib/i18n';
import type { FolderInput } from '../../../lib/library/controller';
import { buildTree, descendantIds, flattenTree, FOLDER_COLORS } from '../../../lib/library/tree';
import { useDialogFocus } from './useDialogFocus';

export type FolderDialogState = { mode: 'create'; parentId: string | null } | { mode: 'edit'; folder: Folder };

export interface FolderDialogProps {
  state: FolderDialogState;
  folders: readonly Folder[];
  knowledgeProjects: readonly JsonObject[];
  onSubmit: (input: FolderInput) => void;
  onClose: () => void;
}

const NAME_LIMIT = 80;

export function FolderDialog({ state, folders, knowledgeProjects, onSubmit, onClose }: FolderDialogProps) {
  const { t } = useI18n();
  const editing = state.mode === 'edit' ? state.folder : null;
  const [name, setName] = useState(editing?.name ?? '');
  const [color, setColor] = useState<string | null>(editing?.color ?? null);
  const [parentId, setParentId] = useState<string | null>(editing ? editing.parentId : state.mode === 'create' ? state.parentId : null);
  const [knowledgeProjectId, setKnowledgeProjectId] = useState<string | null>(editing?.knowledgeProjectId ?? null);
  const nameField = useDialogFocus<HTMLInputElement>(onClose);
  const titleId = useId();

  const parents = useMemo(() => {
    const excluded = editing ? descendantIds(folders, editing.id) : new Set<string>();
    return flattenTree(buildTree(folders)).filter((node) => !excluded.has(node.folder.id));
  }, [folders, editing]);
  const projects = useMemo(
    () =>
      knowledgeProjects
        .filter((project): project is JsonObject & { id: string; name: string } =>
          typeof project.id === 'string' && typeof project.name === 'string',
        )
        .sort((a, b) => a.name.localeCompare(b.name)),
    [knowledgeProjects],
  );
  const trimmed = name.trim();

  const submit = (event: Event) => {
    event.preventDefault();
    if (trimmed === '') return;
    onClose();
    onSubmit({ name: trimmed, parentId, knowledgeProjectId, color });
  };

  return (
    <div
      class="modal-overlay"
      onPointerDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <form class="lib-dialog folder-dialog" role="dialog" aria-modal="true" aria-labelledby={titleId} onSubmit={submit}>
        <h2 id={titleId} class="lib-dialog__title">
          {t(editing ? 'fd.dialogEdit' : 'fd.dialogNew')}
        </h2>
        <label class="lib-field">
          <span>{t('fd.name')}</span>
          <input
            ref={nameField}
            type="text"
            maxLength={NAME_LIMIT}
            value={name}
            placeholder={t('fd.namePlaceholder')}
            onInput={(event) => setName(event.currentTarget.value)}
          />
        </label>
        <fieldset class="lib-field folder-dialog__colors">
          <legend>{t('fd.color')}</legend>
          <button
            type="button"
            class="swatch swatch--none"
            aria-pressed={color === null}
            aria-label={t('fd.color.none')}
            title={t('fd.color.none')}
            onClick={() => setColor(null)}
          />
          {FOLDER_COLORS.map((swatch) => (
            <button
              key={swatch.id}
              type="button"
              class="swatch"
              style={{ background: swatch.value }}
              aria-pressed={color === swatch.value}
              aria-label={t(`fd.color.${swatch.id}` as TranslationKey)}
              title={t(`fd.color.${swatch.id}` as TranslationKey)}
              onClick={() => setColor(swatch.value)}
            />
          ))}
        </fieldset>
        <label class="lib-field">
          <span>{t('fd.parent')}</span>
          <select
            value={parentId ?? ''}
            onChange={(event) => setParentId(event.currentTarget.value === '' ? null : event.currentTarget.value)}
          >
            <option value="">{t('fd.parentRoot')}</option>
            {parents.map((node) => (
              <option key={node.folder.id} value={node.folder.id}>
                {'  '.repeat(node.depth).replace(/ /g, '\u00a0') + node.folder.name}
              </option>
            ))}
          </select>
        </label>
        <label class="lib-field">
          <span>{t('fd.kb')}</span>
          <select
            value={knowledgeProjectId ?? ''}
            onChange={(event) =>
              setKnowledgeProjectId(event.currentTarget.value === '' ? null : event.currentTarget.value)
            }
          >
            <option value="">{t('fd.kbNone')}</option>
            {projects.map((project) => (
              <option key={project.id} value={project.id}>
                {project.name}
              </option>
            ))}
          </select>
          <small class="lib-field__hint">{t('fd.kbHint')}</small>
        </label>
        <div class="lib-dialog__actions">
          <button type="button" class="button" onClick={onClose}>
            {t('fd.cancel')}
          </button>
          <button type="submit" class="button button--primary" disabled={trimmed === ''}>
            {t(editing ? 'fd.save' : 'fd.create')}
          </button>
        </div>
      </form>
    </div>
  );
}
