// The knowledge base: projects (wikis to the user), their documents and
// linked folders, and searches over them.

import { callCommand, subscribeEvent, type EventCallback, type JsonValue, type Unsubscribe } from '../bridge';
import type { JsonObject } from './common';

/** One document of a wiki ("rag_list_documents"). */
export interface RagDocument {
  id: string;
  name: string;
  status: string;
  chunkCount: number;
  originalSourcePath?: string | null;
  error?: string | null;
}

/** One file's import ("rag_import_documents", and each of a folder's). */
export interface RagImportResult {
  sourcePath: string;
  error?: string | null;
}

/** A folder's import ("rag_import_directory"). */
export interface RagDirectoryImportResult {
  discoveredCount: number;
  importedCount: number;
  errorCount: number;
  results: RagImportResult[];
}

/** What an update of the imported documents did ("rag_refresh_imported"). */
export interface RagRefreshResult {
  refreshed: number;
  unchanged: number;
  unavailable: number;
  errors: number;
}

/** One hit of a test search. */
export interface RagPreviewHit {
  chunkId: string;
  documentName: string;
  text: string;
  score: number;
}

/** A test search's hits and the context a question would get ("rag_test_query"). */
export interface RagPreview {
  hits: RagPreviewHit[];
  context: string;
}

export const KnowledgeApi = {
  ragListProjects: () => callCommand<JsonObject[]>('rag_list_projects'),
  ragCreateProject: (input: JsonObject) => callCommand<JsonObject>('rag_create_project', { input }),
  ragCreateDemoProject: (locale: string) => callCommand<JsonObject>('rag_create_demo_project', { locale }),
  ragUpdateProject: (input: JsonObject) => callCommand<JsonObject>('rag_update_project', { input }),
  ragDeleteProject: (id: string) => callCommand<JsonValue>('rag_delete_project', { id }),
  ragListDocuments: (projectId: string) => callCommand<RagDocument[]>('rag_list_documents', { projectId }),
  ragImportDocuments: (projectId: string, sourcePaths: string[]) =>
    callCommand<RagImportResult[]>('rag_import_documents', { projectId, sourcePaths }),
  ragImportDirectory: (projectId: string, directoryPath: string) =>
    callCommand<RagDirectoryImportResult>('rag_import_directory', { projectId, directoryPath }),
  ragReindexDocument: (documentId: string) => callCommand<JsonValue>('rag_reindex_document', { documentId }),
  ragRefreshImported: (projectId: string) => callCommand<RagRefreshResult>('rag_refresh_imported', { projectId }),
  ragTestQuery: (projectId: string, query: string) =>
    callCommand<RagPreview>('rag_test_query', { projectId, query }),
  ragListFolders: (projectId: string) => callCommand<JsonObject[]>('rag_list_folders', { projectId }),
  ragLinkFolder: (projectId: string, directoryPath: string) =>
    callCommand<JsonValue>('rag_link_folder', { projectId, directoryPath }),
  ragSyncFolder: (id: string) => callCommand<JsonValue>('rag_sync_folder', { id }),
  ragUnlinkFolder: (id: string) => callCommand<JsonValue>('rag_unlink_folder', { id }),
  ragImportDocument: (projectId: string, sourcePath: string) =>
    callCommand<JsonValue>('rag_import_document', { projectId, sourcePath }),
  ragSearch: (projectId: string, query: string, limit: number) =>
    callCommand<JsonValue>('rag_search', { projectId, query, limit }),
  ragStatus: (projectId?: string | null) => callCommand<JsonValue>('rag_status', { projectId: projectId ?? null }),

  subscribeRagFolders: (callback: EventCallback<{ projectId: string }>): Promise<Unsubscribe> =>
    subscribeEvent('rag:folders-changed', callback),
};
