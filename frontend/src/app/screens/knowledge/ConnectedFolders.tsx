// The connected-folders panel of one wiki: its linked folders with link,
// update now and unlink, one action at a time. The host mounts one panel per
// wiki (keyed by its id), so an answer that arrives after the user moved on
// finds the panel gone and changes nothing.

import { useEffect, useRef, useState } from 'preact/hooks';
import { KnowledgeApi } from '../../../lib/api/knowledge';
import { errorDetailText } from '../../../lib/errors';
import { localeTag, t, tp } from '../../../lib/i18n';
import { openFileDialog } from '../../../lib/shell';
import { Icon } from '../../../ui/Icon';
import { Tooltip } from '../../../ui/Tooltip';
import { useMounted } from '../../../ui/useMounted';
import { useLinkedFolderWatch, type FolderWatchBackend } from './folderWatch';
import { displayPath, folderHealth, folderStatusKey, type RagLinkedFolder } from './wikiLogic';

export interface ConnectedFoldersProps {
  projectId: string;
  /** Called with the panel's first (empty) list and whenever its list or error changes. */
  onReport: (folders: readonly RagLinkedFolder[], error: string | null) => void;
  watchBackend?: FolderWatchBackend;
}

function formatSyncDate(value: string): string {
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? value : date.toLocaleString(localeTag());
}

export function ConnectedFolders({ projectId, onReport, watchBackend }: ConnectedFoldersProps) {
  const watch = useLinkedFolderWatch(projectId, watchBackend);
  const folders = watch.folders.value;
  const watchError = watch.error.value;
  const [busy, setBusy] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const mounted = useMounted();

  const report = useRef(onReport);
  report.current = onReport;
  useEffect(() => {
    report.current(folders, watchError);
  }, [folders, watchError]);

  async function run(key: string, action: () => Promise<unknown>) {
    setBusy(key);
    setActionError(null);
    try {
      await action();
      if (mounted.current) await watch.reload();
    } catch (error) {
      if (mounted.current) setActionError(errorDetailText(error));
    } finally {
      if (mounted.current) setBusy(null);
    }
  }

  const link = () =>
    run('link', async () => {
      const chosen = await openFileDialog({ directory: true, multiple: false });
      const path = Array.isArray(chosen) ? chosen[0] : chosen;
      if (!path || !mounted.current) return;
      await KnowledgeApi.ragLinkFolder(projectId, path);
    });

  const shownError = actionError ?? watchError;
  return (
    <section class="wiki-folders" aria-label={t('rag.linked.aria')}>
      <header class="wiki-folders__head">
        <h3 class="wiki-folders__title">{t('rag.linked.title')}</h3>
        <button type="button" class="button button--primary" disabled={busy !== null} onClick={() => void link()}>
          <Icon name="folderOpen" size={14} />
          {busy === 'link' ? t('rag.linked.linking') : t('rag.linked.link')}
        </button>
      </header>
      <p class="wiki-hint">{t('rag.linked.autoSync')}</p>
      {folders.length === 0 && shownError === null && <p class="wiki-muted">{t('rag.linked.none')}</p>}
      <ul class="wiki-folders__list">
        {folders.map((folder) => (
          <li key={folder.id} class="wiki-folder" data-health={folderHealth(folder)}>
            <div class="wiki-folder__main">
              <span class="wiki-folder__path" title={folder.path}>
                {displayPath(folder.path)}
              </span>
              <span class="wiki-folder__status">
                {t(folderStatusKey(folder))} · {tp('rag.documents', folder.documentCount)}
              </span>
              {folder.lastSyncedAt && (
                <span class="wiki-muted">
                  {t('rag.linked.lastUpdate', { date: formatSyncDate(folder.lastSyncedAt) })}
                </span>
              )}
              {folder.lastError && <span class="wiki-error-text">{folder.lastError}</span>}
            </div>
            <div class="wiki-folder__actions">
              <button
                type="button"
                class="button"
                disabled={busy !== null}
                onClick={() => void run(folder.id, () => KnowledgeApi.ragSyncFolder(folder.id))}
              >
                {busy === folder.id ? t('rag.linked.updating') : t('rag.linked.updateNow')}
              </button>
              <Tooltip content={t('rag.linked.unlinkTitle')}>
                <button
                  type="button"
                  class="button"
                  disabled={busy !== null}
                  onClick={() => void run(folder.id, () => KnowledgeApi.ragUnlinkFolder(folder.id))}
                >
                  {t('rag.linked.unlink')}
                </button>
              </Tooltip>
            </div>
          </li>
        ))}
      </ul>
      {shownError !== null && (
        <p class="wiki-error" role="alert">
          {shownError}
        </p>
      )}
    </section>
  );
}
