// What the workspace shows with nothing selected and nothing recording: the
// folder and wiki for the next recording, readiness, and a way to try Tavrel
// first. Recording itself starts from the dock.

import type { Folder } from '../../../lib/api/folders';
import { t } from '../../../lib/i18n';
import { WikiPicker, type PickerFolders, type PickerProject } from './WikiPicker';

export interface ReadyViewProps {
  projects: readonly PickerProject[];
  selectedProjectId: string | null;
  onProjectChange: (id: string | null) => void;
  onManageKnowledge?: () => void;
  /** The chosen wiki's linked folders, from the folder watch. */
  projectFolders?: PickerFolders;
  folders: readonly Folder[];
  recordFolderId: string | null;
  onRecordFolderChange: (id: string | null) => void;
  copilotOn: boolean;
  /** `aiCoach.ragEnabled` is not false. */
  ragEnabled: boolean;
  onConsult: () => void;
  onOpenCopilotSettings: () => void;
  unavailable: boolean;
  unavailableReason: string | null;
}

/** Every folder with its full path ("Parent / Child"), in list order. */
export function folderPaths(folders: readonly Folder[]): { id: string; path: string; color: string | null }[] {
  const byId = new Map(folders.map((f) => [f.id, f]));
  const pathOf = (folder: Folder): string => {
    const names = [folder.name];
    const seen = new Set([folder.id]);
    let parent = folder.parentId ? byId.get(folder.parentId) : undefined;
    while (parent && !seen.has(parent.id)) {
      names.unshift(parent.name);
      seen.add(parent.id);
      parent = parent.parentId ? byId.get(parent.parentId) : undefined;
    }
    return names.join(' / ');
  };
  return folders.map((f) => ({ id: f.id, path: pathOf(f), color: f.color ?? null }));
}

export function ReadyView(props: ReadyViewProps) {
  const paths = folderPaths(props.folders);
  const chosen = paths.find((f) => f.id === props.recordFolderId) ?? null;
  return (
    <section class="ready-view" aria-label={t('empty.aria')} data-testid="ready-view">
      <p class="eyebrow">{t('empty.eyebrow')}</p>
      <h1 class="ready-view__title">{t('empty.title')}</h1>
      <p class="ready-view__lede">{t('empty.lede')}</p>

      {paths.length > 0 && (
        <label class="ready-view__field">
          <span>{t('fd.recordInto')}</span>
          <span class="ready-view__select">
            <span class="ready-view__swatch" style={{ background: chosen?.color ?? 'transparent' }} aria-hidden="true" />
            <select
              value={props.recordFolderId ?? ''}
              onChange={(event) => props.onRecordFolderChange(event.currentTarget.value || null)}
            >
              <option value="">{t('fd.recordIntoNone')}</option>
              {paths.map((f) => (
                <option key={f.id} value={f.id}>
                  {f.path}
                </option>
              ))}
            </select>
          </span>
          <small>{t('fd.recordIntoHint')}</small>
        </label>
      )}

      <WikiPicker
        projects={props.projects}
        selectedId={props.selectedProjectId}
        onChange={props.onProjectChange}
        onManage={props.onManageKnowledge}
        disabled={!props.ragEnabled}
        folders={props.projectFolders}
      />
      {props.ragEnabled && props.selectedProjectId !== null && <p class="ready-view__note">{t('empty.syncNote')}</p>}
      {!props.ragEnabled && <p class="ready-view__note">{t('empty.ragOff')}</p>}

      <dl class="ready-view__readiness" aria-label={t('empty.readiness')}>
        <div>
          <dt>{t('empty.audioPerms')}</dt>
          <dd>{t('empty.audioPermsHint')}</dd>
        </div>
        <div>
          <dt>{t('empty.autoHelp')}</dt>
          <dd>{t(props.copilotOn ? 'empty.on' : 'empty.offInSettings')}</dd>
        </div>
      </dl>

      {props.unavailable && (
        <p class="ready-view__unavailable" role="status">
          {props.unavailableReason || t('empty.unavailableDefault')}
        </p>
      )}

      <p class="ready-view__consult">
        {t('empty.checkBase')}{' '}
        {props.copilotOn ? (
          <button type="button" class="link-button" onClick={props.onConsult}>
            {t('empty.consultCoach')}
          </button>
        ) : (
          <>
            <button type="button" class="link-button" onClick={props.onOpenCopilotSettings}>
              {t('empty.consultSetup')}
            </button>{' '}
            {t('empty.enableTavrel')}
          </>
        )}
      </p>
    </section>
  );
}
