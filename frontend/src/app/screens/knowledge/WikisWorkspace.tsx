// The wikis workspace: the list of wikis (search, create) and the selected
// wiki with its sync summary, connected folders and advanced tools. Two hosts
// show it: the main window's knowledge view (with a back button) and the
// settings window's "Wikis" section. The host owns the project list: every
// reload takes a token from the host and hands the new list back with it.

import { memo } from '../../../ui/memo';
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Unsubscribe } from '../../../lib/bridge';
import { KnowledgeApi } from '../../../lib/api/knowledge';
import { errorDetailText } from '../../../lib/errors';
import { locale, t, tp } from '../../../lib/i18n';
import { Icon } from '../../../ui/Icon';
import { useMounted } from '../../../ui/useMounted';
import { AdvancedTools } from './AdvancedTools';
import { ConnectedFolders } from './ConnectedFolders';
import type { FolderWatchBackend } from './folderWatch';
import {
  filterWikis,
  newWikiInput,
  normaliseSearch,
  syncSummary,
  type FolderReport,
  type RagLinkedFolder,
  type RagProject,
} from './wikiLogic';
import './knowledge.css';

export interface WikisWorkspaceProps {
  projects: readonly RagProject[];
  /** Starts a numbered refresh of the host's list and returns its token. */
  onProjectsRefreshStart: () => number;
  /** Receives every reloaded list with the token of its refresh. */
  onProjectsChange: (projects: RagProject[], token: number) => void;
  /** Opens a copilot consultation with the wiki; no button without it. */
  onTry?: (projectId: string) => void;
  /** Shows the back button. */
  onClose?: () => void;
  initialProjectId?: string | null;
  /** The wiki the running recording uses: it cannot be deleted. */
  protectedProjectId?: string | null;
  /** Tests give the folder watch a backend of their own. */
  watchBackend?: FolderWatchBackend;
}

function BookIcon({ color }: { color: string }) {
  return <Icon name="book" style={{ color }} />;
}

export function WikisWorkspace(props: WikisWorkspaceProps) {
  const { onTry, onClose, protectedProjectId = null, watchBackend } = props;
  const [list, setList] = useState<readonly RagProject[]>(props.projects);
  const [selectedId, setSelectedId] = useState<string | null>(
    () => props.initialProjectId ?? props.projects[0]?.id ?? null,
  );
  const [search, setSearch] = useState('');
  const [creating, setCreating] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [reports, setReports] = useState<ReadonlyMap<string, FolderReport>>(new Map());
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const [folderRevision, setFolderRevision] = useState(0);

  const shown = useMounted();
  const request = useRef(0);
  const userPicked = useRef(false);
  const lastInitial = useRef(props.initialProjectId ?? null);
  const hostCallbacks = useRef(props);
  hostCallbacks.current = props;

  useEffect(() => setList(props.projects), [props.projects]);

  // A new initial wiki from the host is selected when listed; the same one
  // keeps being re-selected only until the user has clicked another.
  const initial = props.initialProjectId ?? null;
  useEffect(() => {
    if (initial !== lastInitial.current) {
      lastInitial.current = initial;
      userPicked.current = false;
    }
    if (initial !== null && !userPicked.current && list.some((wiki) => wiki.id === initial)) {
      setSelectedId(initial);
    }
  }, [initial, list]);

  useEffect(() => {
    if (selectedId !== null && list.some((wiki) => wiki.id === selectedId)) return;
    const first = list[0]?.id ?? null;
    if (first !== selectedId) setSelectedId(first);
  }, [list, selectedId]);

  const reload = async (): Promise<RagProject[]> => {
    const number = ++request.current;
    const token = hostCallbacks.current.onProjectsRefreshStart();
    const projects = (await KnowledgeApi.ragListProjects()) as unknown as RagProject[];
    if (number === request.current && shown.current) setList(projects);
    hostCallbacks.current.onProjectsChange(projects, token);
    return projects;
  };

  const create = async () => {
    setCreating(true);
    setError(null);
    try {
      const created = (await KnowledgeApi.ragCreateProject(newWikiInput(list.length))) as unknown as RagProject;
      const projects = await reload();
      if (!shown.current) return;
      userPicked.current = true;
      setSelectedId(projects.some((wiki) => wiki.id === created?.id) ? created.id : (projects[0]?.id ?? null));
    } catch (failure) {
      if (shown.current) setError(errorDetailText(failure));
    } finally {
      if (shown.current) setCreating(false);
    }
  };

  const onReport = (projectId: string) => (folders: readonly RagLinkedFolder[], reportError: string | null) => {
    if (!shown.current) return;
    setReports((previous) => new Map(previous).set(projectId, { folders, error: reportError }));
    if (reportError === null) {
      reload().catch((failure: unknown) => {
        if (shown.current) setError(errorDetailText(failure));
      });
    }
  };

  // While the advanced tools are unfolded, folder changes of the selected wiki reload its documents.
  useEffect(() => {
    if (!advancedOpen || selectedId === null) return;
    let active = true;
    let unsubscribe: Unsubscribe | null = null;
    KnowledgeApi.subscribeRagFolders((payload) => {
      if (active && payload?.projectId === selectedId) setFolderRevision((value) => value + 1);
    }).then(
      (stop) => {
        if (active) unsubscribe = stop;
        else stop();
      },
      (failure: unknown) => {
        if (active) setError(errorDetailText(failure));
      },
    );
    return () => {
      active = false;
      unsubscribe?.();
    };
  }, [advancedOpen, selectedId]);

  const select = useCallback((id: string) => {
    userPicked.current = true;
    setSelectedId(id);
  }, []);

  const query = normaliseSearch(search);
  // Re-filtering reads the language, so that a change of it lower-cases anew.
  const visible = useMemo(() => filterWikis(list, query), [list, query, locale.value]);
  const selected = list.find((wiki) => wiki.id === selectedId) ?? null;
  const reportHandler = useMemo(() => (selected ? onReport(selected.id) : null), [selected?.id]);

  return (
    <div class="wikis" data-testid="wikis-workspace">
      <header class="wikis__header">
        <div>
          <p class="wikis__eyebrow">{t('rag.ws.eyebrow')}</p>
          <h2 class="wikis__title">{t('rag.ws.title')}</h2>
          <p class="wiki-muted">{t('rag.ws.description')}</p>
        </div>
        {onClose && (
          <button type="button" class="button" onClick={onClose}>
            <Icon name="arrowLeft" size={14} />
            {t('rag.ws.back')}
          </button>
        )}
      </header>
      <div class="wikis__columns">
        <aside class="wikis__sidebar" aria-label={t('rag.ws.available')}>
          <label class="wikis__search">
            <Icon name="search" size={14} />
            <input
              type="search"
              aria-label={t('rag.ws.searchBase')}
              placeholder={t('rag.ws.searchPlaceholder')}
              value={search}
              onInput={(event) => setSearch(event.currentTarget.value)}
            />
          </label>
          <WikiList
            wikis={visible}
            selectedId={selectedId}
            onSelect={select}
          />
          {list.length === 0 && <p class="wiki-muted">{t('rag.ws.createToStart')}</p>}
          {list.length > 0 && visible.length === 0 && <p class="wiki-muted">{t('rag.ws.noMatch')}</p>}
          <button type="button" class="button" disabled={creating} onClick={() => void create()}>
            <Icon name="folderPlus" size={14} />
            {creating ? t('rag.ws.creating') : t('rag.ws.newBase')}
          </button>
        </aside>
        <div class="wikis__detail">
          {selected ? (
            <>
              <div class="wikis__detail-head">
                <BookIcon color={selected.color} />
                <div>
                  <h3 class="wikis__name">{selected.name}</h3>
                  <p class="wiki-muted">{tp('rag.ws.docsAvailable', selected.documentCount)}</p>
                </div>
                {onTry && (
                  <button type="button" class="button button--primary" onClick={() => onTry(selected.id)}>
                    <Icon name="sparkles" size={14} />
                    {t('rag.ws.tryBase')}
                  </button>
                )}
              </div>
              <SyncSummaryLine report={reports.get(selected.id)} documentCount={selected.documentCount} />
              <ConnectedFolders
                key={selected.id}
                projectId={selected.id}
                onReport={reportHandler!}
                watchBackend={watchBackend}
              />
              <details
                class="wikis__advanced"
                open={advancedOpen}
                onToggle={(event) => setAdvancedOpen((event.currentTarget as HTMLDetailsElement).open)}
              >
                <summary>{t('rag.ws.advanced')}</summary>
                {advancedOpen && (
                  <AdvancedTools
                    key={selected.id}
                    project={selected}
                    isProtected={protectedProjectId === selected.id}
                    folderRevision={folderRevision}
                    onReload={reload}
                  />
                )}
              </details>
            </>
          ) : (
            <div class="wikis__empty">
              <BookIcon color="currentColor" />
              <h3>{t('rag.ws.emptyTitle')}</h3>
              <p class="wiki-muted">{t('rag.ws.emptyText')}</p>
              <button type="button" class="button button--primary" disabled={creating} onClick={() => void create()}>
                {t('rag.ws.createBase')}
              </button>
            </div>
          )}
        </div>
      </div>
      {error !== null && (
        <p class="wiki-error" role="alert">
          {error}
        </p>
      )}
      <footer class="wikis__footer wiki-muted">
        <span>{t('rag.ws.footerOriginals')}</span>
        <span>{t('rag.ws.footerAuto')}</span>
      </footer>
    </div>
  );
}

function SyncSummaryLine({ report, documentCount }: { report: FolderReport | undefined; documentCount: number }) {
  const summary = syncSummary(report, documentCount);
  return (
    <p class="wikis__sync" aria-label={t('rag.ws.syncStatus')} data-health={summary.health}>
      <span class="wikis__dot" aria-hidden="true" />
      <span>{summary.text}</span>
      {summary.inFolders !== null && <span class="wiki-muted"> · {summary.inFolders}</span>}
    </p>
  );
}

interface WikiListProps {
  wikis: readonly RagProject[];
  selectedId: string | null;
  onSelect: (id: string) => void;
}

/** One row per wiki; rows are memoised by their wiki, so a keystroke in the search rebuilds only what changed. */
export function WikiList({ wikis, selectedId, onSelect }: WikiListProps) {
  return (
    <ul class="wikis__list">
      {wikis.map((wiki) => (
        <WikiRow key={wiki.id} wiki={wiki} selected={wiki.id === selectedId} onSelect={onSelect} />
      ))}
    </ul>
  );
}

function WikiRowView({
  wiki,
  selected,
  onSelect,
}: {
  wiki: RagProject;
  selected: boolean;
  onSelect: (id: string) => void;
}) {
  return (
    <li>
      <button
        type="button"
        class="wikis__item"
        aria-current={selected ? 'true' : undefined}
        onClick={() => onSelect(wiki.id)}
      >
        <BookIcon color={wiki.color} />
        <span class="wikis__item-name">{wiki.name}</span>
        <span class="wiki-muted">{tp('rag.documents', wiki.documentCount)}</span>
      </button>
    </li>
  );
}

const WikiRow = memo(WikiRowView);
