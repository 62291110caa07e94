/*
 * Brings the knowledge-base tables to their current shape each time it runs. One batch creates
 * whatever is absent, then probes look for two columns that an existing `rag_documents` table may
 * lack and add them. The batch must come first, since the probes and ALTER statements need the
 * table to exist.
 */
#include "rag/schema.h"

namespace sonvale::rag {

namespace {

// The unique index on project and content hash allows one document per distinct content in a
// project, which `upsert_document_record` builds on. Deleting a project or document is meant to
// remove its dependent rows through the cascades, which SQLite runs only on connections with
// foreign key enforcement turned on.
constexpr const char* kSchemaBatch = R"sql(
CREATE TABLE IF NOT EXISTS rag_projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  color TEXT NOT NULL,
  prompt TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS rag_documents (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  name TEXT NOT NULL,
  source_path TEXT NOT NULL,
  original_source_path TEXT,
  folder_managed INTEGER NOT NULL DEFAULT 0,
  content_hash TEXT NOT NULL,
  status TEXT NOT NULL,
  error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY(project_id) REFERENCES rag_projects(id) ON DELETE CASCADE
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_rag_document_hash ON rag_documents(project_id, content_hash);
CREATE INDEX IF NOT EXISTS idx_rag_documents_project ON rag_documents(project_id);
CREATE TABLE IF NOT EXISTS rag_chunks (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  document_id TEXT NOT NULL,
  chunk_index INTEGER NOT NULL,
  text TEXT NOT NULL,
  embedding_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  FOREIGN KEY(project_id) REFERENCES rag_projects(id) ON DELETE CASCADE,
  FOREIGN KEY(document_id) REFERENCES rag_documents(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_rag_chunks_project ON rag_chunks(project_id);
CREATE INDEX IF NOT EXISTS idx_rag_chunks_document ON rag_chunks(document_id);
CREATE TABLE IF NOT EXISTS rag_linked_folders (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  path TEXT NOT NULL,
  status TEXT NOT NULL,
  last_synced_at TEXT,
  last_error TEXT,
  document_count INTEGER NOT NULL DEFAULT 0,
  error_count INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(project_id, path),
  FOREIGN KEY(project_id) REFERENCES rag_projects(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_rag_linked_folders_project ON rag_linked_folders(project_id);
CREATE TABLE IF NOT EXISTS rag_linked_folder_documents (
  folder_id TEXT NOT NULL,
  source_path TEXT NOT NULL,
  document_id TEXT NOT NULL,
  source_size INTEGER NOT NULL DEFAULT 0,
  modified_nanos INTEGER NOT NULL DEFAULT 0,
  active INTEGER NOT NULL DEFAULT 1,
  error TEXT,
  PRIMARY KEY(folder_id, source_path),
  FOREIGN KEY(folder_id) REFERENCES rag_linked_folders(id) ON DELETE CASCADE,
  FOREIGN KEY(document_id) REFERENCES rag_documents(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_rag_linked_folder_documents_document ON rag_linked_folder_documents(document_id);
)sql";

// A probe that does not compile means the column is missing; should the
// ALTER that follows fail too, that reports the real problem.
bool compiles(sql::Connection& c, const char* sql) { return c.prepare(sql).has_value(); }

}  // namespace

Status ensure_schema(sql::Connection& c) {
  SONVALE_TRY(c.exec(kSchemaBatch));
  // `IF NOT EXISTS` leaves an existing table exactly as it is, so columns absent from it need this
  // separate step. The probe is only prepared, not stepped, so no row is read.
  if (!compiles(c, "SELECT original_source_path FROM rag_documents LIMIT 0")) {
    SONVALE_TRY(c.exec("ALTER TABLE rag_documents ADD COLUMN original_source_path TEXT"));
    // Rows that were there before the column hold NULL in it, so they take their stored path as
    // the original one.
    SONVALE_TRY(c.exec("UPDATE rag_documents SET original_source_path = source_path WHERE original_source_path IS NULL"));
  }
  // SQLite accepts a new NOT NULL column only with a non-null default; existing rows read as 0.
  if (!compiles(c, "SELECT folder_managed FROM rag_documents LIMIT 0"))
    SONVALE_TRY(c.exec("ALTER TABLE rag_documents ADD COLUMN folder_managed INTEGER NOT NULL DEFAULT 0"));
  return {};
}

// The lambda's argument selects the connection overload, so the batch, probes and alterations all
// run under one hold of the lock.
Status ensure_schema(Db& db) {
  return db.with_conn([](sql::Connection& c) { return ensure_schema(c); });
}

}  // namespace sonvale::rag
