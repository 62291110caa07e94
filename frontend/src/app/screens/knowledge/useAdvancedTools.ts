// What the advanced tools of one wiki do: its documents, and the steps
// (save, imports, update of imported documents, re-indexing, deletion, test
// search) of which one runs at a time, each failure going to one error line.
// Answers for a wiki the user has left are dropped with the instance.

import { useEffect, useRef, useState } from 'preact/hooks';
import { KnowledgeApi, type RagDocument, type RagPreview } from '../../../lib/api/knowledge';
import { errorDetailText } from '../../../lib/errors';
import { t } from '../../../lib/i18n';
import { openFileDialog } from '../../../lib/shell';
import { useMounted } from '../../../ui/useMounted';
import { directoryImportReport, documentsImportReport, refreshReport, type RagProject } from './wikiLogic';

/** The running step: "save", "import", "import-dir", "refresh-wiki", "delete", "test", or a document's id. */
export type Busy = string;

function documentFilters() {
  return [{ name: t('rag.adv.filterName'), extensions: ['txt', 'md', 'markdown', 'pdf'] }];
}

export interface AdvancedToolsInputs {
  project: RagProject;
  folderRevision: number;
  onReload: () => Promise<unknown>;
}

export function useAdvancedTools({ project, folderRevision, onReload }: AdvancedToolsInputs) {
  const [busy, setBusy] = useState<Busy | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [importReport, setImportReport] = useState<string | null>(null);
  const [statusLine, setStatusLine] = useState<string | null>(null);
  const [documents, setDocuments] = useState<readonly RagDocument[]>([]);
  const [documentsLoading, setDocumentsLoading] = useState(false);
  const [preview, setPreview] = useState<RagPreview | null>(null);
  const mounted = useMounted();
  const documentsRequest = useRef(0);

  async function loadDocuments() {
    const request = ++documentsRequest.current;
    setDocumentsLoading(true);
    try {
      const list = await KnowledgeApi.ragListDocuments(project.id);
      if (!mounted.current || request !== documentsRequest.current) return;
      setDocuments(Array.isArray(list) ? list : []);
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
        const results = await KnowledgeApi.ragImportDocuments(project.id, paths);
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
        const result = await KnowledgeApi.ragImportDirectory(project.id, path);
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
        const result = await KnowledgeApi.ragRefreshImported(project.id);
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

  /** A test search for `query`; nothing for a blank one. */
  const search = (query: string) => {
    if (query.trim() === '') return;
    void step('test', async () => {
      const result = await KnowledgeApi.ragTestQuery(project.id, query);
      if (mounted.current) setPreview(result);
    });
  };

  return {
    busy,
    error,
    importReport,
    statusLine,
    documents,
    documentsLoading,
    preview,
    save,
    importDocuments,
    importDirectory,
    refreshImported,
    reindex,
    deleteWiki,
    search,
  };
}
