// The advanced tools of one wiki: name, colour and instructions, imports,
// update of imported documents, deletion, the local documents with
// re-indexing, and a test search. One step runs at a time. The host mounts
// one instance per wiki (keyed by its id), so answers for a wiki the user has
// left are dropped with the instance.

import { useEffect, useRef, useState } from 'preact/hooks';
import { KnowledgeApi } from '../../../lib/api/knowledge';
import { errorDetailText } from '../../../lib/errors';
import { t, tp } from '../../../lib/i18n';
import { openFileDialog } from '../../../lib/shell';
import { ConfirmDialog } from '../../../ui/ConfirmDialog';
import { Icon } from '../../../ui/Icon';
import { Spinner } from '../../../ui/Spinner';
import { Tooltip } from '../../../ui/Tooltip';
import { useMounted } from '../../../ui/useMounted';
import {
  WIKI_PALETTE,
  directoryImportReport,
  documentsImportReport,
  formatScore,
  refreshReport,
  type RagDirectoryImportResult,
  type RagDocument,
  type RagImportResult,
  type RagPreview,
  type RagProject,
  type RagRefreshResult,
} from './wikiLogic';
import { useDraft } from '../../../ui/useDraft';

export interface AdvancedToolsProps {
  project: RagProject;
  /** The wiki of the running recording cannot be deleted. */
  isProtected: boolean;
  /** Raised by the host on every folder change of this wiki: the document list loads again. */
  folderRevision: number;
  /** Reloads the workspace's wiki list. */
  onReload: () => Promise<unknown>;
}

/** The running step: "save", "import", "import-dir", "refresh-wiki", "delete", "test", or a document's id. */
type Busy = string;

function documentFilters() {
  return [{ name: t('rag.adv.filterName'), extensions: ['txt', 'md', 'markdown', 'pdf'] }];
}

export function AdvancedTools({ project, isProtected, folderRevision, onReload }: AdvancedToolsProps) {
  const [busy, setBusy] = useState<Busy | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [importReport, setImportReport] = useState<string | null>(null);
  const [statusLine, setStatusLine] = useState<string | null>(null);
  const [name, setName] = useDraft(project.name, project.id);
  const [prompt, setPrompt] = useDraft(project.prompt ?? '', project.id);
  const [documents, setDocuments] = useState<readonly RagDocument[]>([]);
  const [documentsLoading, setDocumentsLoading] = useState(false);
  const [query, setQuery] = useState('');
  const [preview, setPreview] = useState<RagPreview | null>(null);
  const [confirming, setConfirming] = useState(false);
  const mounted = useMounted();
  const documentsRequest = useRef(0);


  async function loadDocuments() {
    const request = ++documentsRequest.current;
    setDocumentsLoading(true);
    try {
      const list = await KnowledgeApi.ragListDocuments(project.id);
      if (!mounted.current || request !== documentsRequest.current) return;
      setDocuments(Array.isArray(list) ? (list as unknown as RagDocument[]) : []);
    } catch (failure) {
      if (mounted.current && request === documentsRequest.current) setError(errorDetailText(failure));
    } finally {
      if (mounted.current && request === documentsRequest.current) setDocumentsLoading(false);
    }
  }

  useEffect(() => {
    void loadDocuments();
  }, [project.id, folderRevision]);

  /** Runs one step: busy on, error cleared, the step, then busy off whatever happened. */
  async function step(key: Busy, action: () => Promise<void>, clear: { report?: boolean } = {}) {
    setBusy(key);
    setError(null);
    if (clear.report) setImportReport(null);
    try {
      await action();
    } catch (failure) {
      if (mounted.current) setError(errorDetailText(failure));
    } finally {
      if (mounted.current) setBusy(null);
    }
  }

  const reloadAll = async () => {
    await onReload();
    if (mounted.current) await loadDocuments();
  };

  const save = (change: { name?: string; color?: string; prompt?: string }) =>
    step('save', async () => {
      await KnowledgeApi.ragUpdateProject({ id: project.id, ...change });
      await onReload();
    });

  const importDocuments = () =>
    step(
      'import',
      async () => {
        const chosen = await openFileDialog({ multiple: true, filters: documentFilters() });
        const paths = chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen];
        if (paths.length === 0) return;
        const results = (await KnowledgeApi.ragImportDocuments(project.id, paths)) as unknown as RagImportResult[];
        if (mounted.current) setImportReport(documentsImportReport(Array.isArray(results) ? results : []));
        await reloadAll();
      },
      { report: true },
    );

  const importDirectory = () =>
    step(
      'import-dir',
      async () => {
        const chosen = await openFileDialog({ directory: true, multiple: false });
        const path = Array.isArray(chosen) ? chosen[0] : chosen;
        if (!path) return;
        const result = (await KnowledgeApi.ragImportDirectory(project.id, path)) as unknown as RagDirectoryImportResult;
        if (mounted.current) setImportReport(directoryImportReport(result));
        await reloadAll();
      },
      { report: true },
    );

  const refreshImported = () =>
    step(
      'refresh-wiki',
      async () => {
        setStatusLine(null);
        const result = (await KnowledgeApi.ragRefreshImported(project.id)) as unknown as RagRefreshResult;
        if (mounted.current) setStatusLine(refreshReport(result));
        await reloadAll();
      },
      { report: true },
    );

  const reindex = (document: RagDocument) =>
    step(document.id, async () => {
      await KnowledgeApi.ragReindexDocument(document.id);
      await reloadAll();
    });

  const deleteWiki = () =>
    step('delete', async () => {
      await KnowledgeApi.ragDeleteProject(project.id);
      await onReload();
    });

  const search = () => {
    if (query.trim() === '') return;
    void step('test', async () => {
      const result = (await KnowledgeApi.ragTestQuery(project.id, query)) as unknown as RagPreview;
      if (mounted.current) setPreview(result);
    });
  };

  const anyBusy = busy !== null;
  return (
    <section class="wiki-advanced" aria-label={t('rag.adv.aria')}>
      <label class="wiki-field">
        <span class="wiki-field__label">{t('rag.adv.baseName')}</span>
        <input
          type="text"
          value={name}
          onInput={(event) => setName(event.currentTarget.value)}
          onBlur={(event) => {
            // The field's own text: a blur right after typing can come before the re-render.
            const typed = event.currentTarget.value;
            const trimmed = typed.trim();
            if (trimmed !== '' && typed !== project.name) void save({ name: trimmed });
          }}
        />
      </label>
      <div class="wiki-field">
        <span class="wiki-field__label">{t('rag.adv.color')}</span>
        <div class="wiki-swatches">
          {WIKI_PALETTE.map((color) => (
            <button
              key={color}
              type="button"
              class="wiki-swatch"
              style={{ background: color }}
              aria-label={t('rag.adv.useColor', { color })}
              aria-pressed={project.color === color}
              onClick={() => void save({ color })}
            />
          ))}
        </div>
        <span class="wiki-hint">{t('rag.adv.colorHint')}</span>
      </div>
      <label class="wiki-field">
        <span class="wiki-field__label">{t('rag.adv.instructions')}</span>
        <textarea
          rows={4}
          value={prompt}
          onInput={(event) => setPrompt(event.currentTarget.value)}
          onBlur={(event) => {
            const typed = event.currentTarget.value;
            if (typed !== (project.prompt ?? '')) void save({ prompt: typed });
          }}
        />
        <span class="wiki-hint">{t('rag.adv.instructionsHint')}</span>
      </label>

      <div class="wiki-toolbar">
        <button type="button" class="button" disabled={anyBusy} onClick={() => void importDocuments()}>
          {busy === 'import' && <Spinner />}
          {busy === 'import' ? t('rag.adv.indexing') : t('rag.adv.importDocs')}
        </button>
        <button type="button" class="button" disabled={anyBusy} onClick={() => void importDirectory()}>
          {busy === 'import-dir' && <Spinner />}
          {busy === 'import-dir' ? t('rag.adv.scanning') : t('rag.adv.importFolderCopy')}
        </button>
        <button type="button" class="button" disabled={anyBusy} onClick={() => void refreshImported()}>
          {busy === 'refresh-wiki' && <Spinner />}
          {busy === 'refresh-wiki' ? t('rag.adv.updating') : t('rag.adv.refreshImported')}
        </button>
        {isProtected ? (
          <Tooltip content={t('rag.adv.deleteBlocked')}>
            <button type="button" class="button button--danger" disabled>
              {t('rag.adv.deleteBase')}
            </button>
          </Tooltip>
        ) : (
          <button type="button" class="button button--danger" disabled={anyBusy} onClick={() => setConfirming(true)}>
            {t('rag.adv.deleteBase')}
          </button>
        )}
      </div>
      {isProtected && <p class="wiki-muted">{t('rag.adv.inUse')}</p>}
      {statusLine !== null && <p class="wiki-muted" data-testid="wiki-refresh-report">{statusLine}</p>}

      <div class="wiki-docs">
        <h4 class="wiki-docs__title">
          {t('rag.adv.localDocs')}{' '}
          <span class="wiki-muted">
            {t('rag.adv.docsAndFragments', {
              docs: tp('rag.documents', project.documentCount),
              fragments: tp('rag.fragments', project.chunkCount),
            })}
          </span>
        </h4>
        {documentsLoading && <p class="wiki-muted">{t('rag.adv.querying')}</p>}
        {!documentsLoading && documents.length === 0 && <p class="wiki-muted">{t('rag.adv.noDocs')}</p>}
        <DocumentList
          documents={documents}
          busy={busy}
          disabled={anyBusy}
          onReindex={(document) => void reindex(document)}
        />
      </div>

      <div class="wiki-search">
        <h4 class="wiki-docs__title">{t('rag.adv.searchTitle')}</h4>
        <p class="wiki-hint">{t('rag.adv.searchHint')}</p>
        <div class="wiki-search__row">
          <input
            type="text"
            value={query}
            placeholder={t('rag.adv.searchPlaceholder')}
            onInput={(event) => setQuery(event.currentTarget.value)}
            onKeyDown={(event) => {
              if (event.key === 'Enter' && busy !== 'test') {
                event.preventDefault();
                search();
              }
            }}
          />
          <button
            type="button"
            class="button button--primary"
            disabled={busy === 'test' || query.trim() === ''}
            onClick={search}
          >
            {t('rag.adv.search')}
          </button>
        </div>
        {preview && (
          <div class="wiki-preview" data-testid="wiki-preview">
            {(preview.hits ?? []).map((hit) => (
              <div key={hit.chunkId} class="wiki-hit">
                <span class="wiki-muted">
                  {t('rag.adv.score', { name: hit.documentName, score: formatScore(hit.score) })}
                </span>
                <p class="wiki-hit__text">{hit.text}</p>
              </div>
            ))}
            <pre class="wiki-context">{preview.context}</pre>
          </div>
        )}
      </div>

      {importReport !== null && (
        <p class="wiki-report" role="alert">
          {importReport}
        </p>
      )}
      {error !== null && (
        <p class="wiki-error" role="alert">
          {error}
        </p>
      )}
      <ConfirmDialog
        open={confirming}
        title={t('rag.adv.deleteBase')}
        message={t('rag.adv.confirmDelete', { name: project.name })}
        confirmLabel={t('rag.adv.deleteBase')}
        onCancel={() => setConfirming(false)}
        onConfirm={() => {
          setConfirming(false);
          void deleteWiki();
        }}
      />
    </section>
  );
}

export interface DocumentListProps {
  documents: readonly RagDocument[];
  /** The running step's key: a document's id while it is re-indexed. */
  busy: string | null;
  disabled: boolean;
  onReindex: (document: RagDocument) => void;
}

export function DocumentList({ documents, busy, disabled, onReindex }: DocumentListProps) {
  return (
    <ul class="wiki-docs__list">
      {documents.map((document) => (
        <li key={document.id} class="wiki-doc">
          <div class="wiki-doc__main">
            <span class="wiki-doc__name">{document.name}</span>
            <span class="wiki-muted">
              {t('rag.adv.docFragments', {
                status: document.status,
                fragments: tp('rag.fragments', document.chunkCount),
              })}
            </span>
            {document.originalSourcePath && (
              <span class="wiki-doc__path" title={document.originalSourcePath}>
                {document.originalSourcePath}
              </span>
            )}
            {document.error && <span class="wiki-error-text">{document.error}</span>}
          </div>
          <Tooltip content={t('rag.adv.reindexTitle')}>
            <button
              type="button"
              class="button"
              aria-label={t('rag.adv.reindexAria', { name: document.name })}
              disabled={disabled}
              onClick={() => onReindex(document)}
            >
              {busy === document.id ? <Spinner /> : <Icon name="refresh" size={14} />}
            </button>
          </Tooltip>
        </li>
      ))}
    </ul>
  );
}
