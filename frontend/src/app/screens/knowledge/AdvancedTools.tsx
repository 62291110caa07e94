// The advanced tools of one wiki: name, colour and instructions, imports,
// update of imported documents, deletion, the local documents with
// re-indexing, and a test search. One step runs at a time. The host mounts
// one instance per wiki (keyed by its id), so answers for a wiki the user has
// left are dropped with the instance. What the tools do is in useAdvancedTools.

import { useState } from 'preact/hooks';
import type { RagDocument, RagPreview } from '../../../lib/api/knowledge';
import { t, tp } from '../../../lib/i18n';
import { ConfirmDialog } from '../../../ui/ConfirmDialog';
import { Icon } from '../../../ui/Icon';
import { Spinner } from '../../../ui/Spinner';
import { Tooltip } from '../../../ui/Tooltip';
import { useDraft } from '../../../ui/useDraft';
import { useAdvancedTools } from './useAdvancedTools';
import { WIKI_PALETTE, formatScore, type RagProject } from './wikiLogic';

export interface AdvancedToolsProps {
  project: RagProject;
  /** The wiki of the running recording cannot be deleted. */
  isProtected: boolean;
  /** Raised by the host on every folder change of this wiki: the document list loads again. */
  folderRevision: number;
  /** Reloads the workspace's wiki list. */
  onReload: () => Promise<unknown>;
}

export function AdvancedTools({ project, isProtected, folderRevision, onReload }: AdvancedToolsProps) {
  const tools = useAdvancedTools({ project, folderRevision, onReload });
  const { busy, documents, documentsLoading, preview, save } = tools;
  const [name, setName] = useDraft(project.name, project.id);
  const [prompt, setPrompt] = useDraft(project.prompt ?? '', project.id);
  const [confirming, setConfirming] = useState(false);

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
        <button type="button" class="button" disabled={anyBusy} onClick={() => void tools.importDocuments()}>
          {busy === 'import' && <Spinner />}
          {busy === 'import' ? t('rag.adv.indexing') : t('rag.adv.importDocs')}
        </button>
        <button type="button" class="button" disabled={anyBusy} onClick={() => void tools.importDirectory()}>
          {busy === 'import-dir' && <Spinner />}
          {busy === 'import-dir' ? t('rag.adv.scanning') : t('rag.adv.importFolderCopy')}
        </button>
        <button type="button" class="button" disabled={anyBusy} onClick={() => void tools.refreshImported()}>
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
      {tools.statusLine !== null && <p class="wiki-muted" data-testid="wiki-refresh-report">{tools.statusLine}</p>}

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
          onReindex={(document) => void tools.reindex(document)}
        />
      </div>

      <TestSearch busy={busy} preview={preview} onSearch={tools.search} />

      {tools.importReport !== null && (
        <p class="wiki-report" role="alert">
          {tools.importReport}
        </p>
      )}
      {tools.error !== null && (
        <p class="wiki-error" role="alert">
          {tools.error}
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
          void tools.deleteWiki();
        }}
      />
    </section>
  );
}

/** The test search: what a question would get from this wiki. */
function TestSearch(props: { busy: string | null; preview: RagPreview | null; onSearch: (query: string) => void }) {
  const { busy, preview } = props;
  const [query, setQuery] = useState('');
  const search = () => props.onSearch(query);
  return (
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
