/*
 * Brings the database in line with a linked folder in three stages: load the stored rows, scan and
 * read the files, then apply everything in one transaction. Files whose size and time match their
 * row are not opened; the others are read, matched to a document and, if their content is new,
 * chunked and embedded. The database connection is taken only for short steps, so reading and
 * embedding happen without it. Failures of single files are collected and stored beside the
 * successes, while a root that cannot be scanned marks the whole folder unavailable. Callers are
 * expected to hold the folder-sync lock throughout.
 */
#include "rag/folder_sync.h"

#include <unordered_map>
#include <unordered_set>

#include "core/text_util.h"
#include "core/uuid.h"
#include "rag/records.h"
#include "rag/search.h"
#include "rag/store.h"
#include "rag/text.h"

namespace sonvale::rag_folders {

namespace {

// A folder whose documents count as provided.
constexpr const char* kLiveStatuses = "('watching', 'indexing', 'error')";

// A name that is not valid UTF-8 is stored as "document".
std::string file_name_of(const fs::path& p) {
  const std::string name = p.filename().native();
  return text::is_valid_utf8(name) ? name : std::string("document");
}

// Runs as its own step before the scan, so the status can be read while files are being processed.
// 'indexing' is a live status, so the folder's documents still count as provided meanwhile.
Status set_indexing(sql::Connection& c, std::string_view link_id) {
  return c.execute("UPDATE rag_linked_folders SET status = 'indexing', last_error = NULL, updated_at = ?2 WHERE id = ?1",
                   link_id, rag::now_rfc3339());
}

// Documents of the link's rows that no active row of a live folder
// provides any more; ones already marked are left alone.
Status mark_unprovided(sql::Connection& c, std::string_view link_id, const std::string& now, bool& changed) {
  // Reads the rows' active flags and the folders' statuses, so both must be up to date first. A
  // document shared by folders A and B stays as it is when A's row turns inactive, as long as B is
  // live and its own row is active. IS NOT also treats a NULL status as different.
  SONVALE_TRY(c.execute(std::string("UPDATE rag_documents SET status = 'unavailable', updated_at = ?2"
                                    " WHERE id IN (SELECT document_id FROM rag_linked_folder_documents"
                                    " WHERE folder_id = ?1) AND status IS NOT 'unavailable'"
                                    " AND NOT EXISTS (SELECT 1 FROM rag_linked_folder_documents f"
                                    " JOIN rag_linked_folders l ON l.id = f.folder_id"
                                    " WHERE f.document_id = rag_documents.id AND f.active = 1 AND l.status IN ") +
                            kLiveStatuses + ")",
                        link_id, now));
  if (c.changes() > 0) changed = true;
  return {};
}

struct StoredDocument {
  std::string name, source_path, content_hash, status;
  std::optional<std::string> original_source_path, error;
};

// The statements every applied file runs, prepared once per apply.
struct ApplyStatements {
  sql::Statement by_hash, stored, upsert_row;
  static Result<ApplyStatements> prepare(sql::Connection& c) {
    auto by_hash = c.prepare("SELECT id FROM rag_documents WHERE project_id = ?1 AND content_hash = ?2");
    if (!by_hash) return by_hash.error();
    auto stored = c.prepare(
        "SELECT name, source_path, original_source_path, content_hash, status, error FROM rag_documents WHERE id = ?1");
    if (!stored) return stored.error();
    // The WHERE after DO UPDATE leaves a row alone when nothing in it differs, so a pass over
    // unchanged files does not rewrite their rows. IS NOT is used because a plain <> with NULL
    // would not count as a difference.
    auto upsert = c.prepare(
        "INSERT INTO rag_linked_folder_documents (folder_id, source_path, document_id, source_size, modified_nanos,"
        " active, error) VALUES (?1, ?2, ?3, ?4, ?5, 1, NULL)"
        " ON CONFLICT(folder_id, source_path) DO UPDATE SET document_id = excluded.document_id,"
        " source_size = excluded.source_size, modified_nanos = excluded.modified_nanos, active = 1, error = NULL"
        " WHERE document_id IS NOT excluded.document_id OR source_size IS NOT excluded.source_size"
        " OR modified_nanos IS NOT excluded.modified_nanos OR active IS NOT 1 OR error IS NOT NULL");
    if (!upsert) return upsert.error();
    return ApplyStatements{std::move(*by_hash), std::move(*stored), std::move(*upsert)};
  }
};

// A missing row is an empty optional, not an error. The texts are copied because column memory is
// valid only until the statement moves on. The statement is left unreset on return, and
// apply_source resets it before writing.
Result<std::optional<StoredDocument>> stored_document(sql::Statement& st_ref, const std::string& id) {
  auto* st = &st_ref;
  SONVALE_TRY(st->reset());
  SONVALE_TRY(st->bind(1, id));
  auto row = st->step();
  if (!row) return row.error();
  if (!*row) return std::optional<StoredDocument>();
  auto opt = [&](int i) {
    return st->column_type(i) == SQLITE_NULL ? std::optional<std::string>() : std::string(st->column_text(i));
  };
  // The members are not in column order: columns 2 and 5, the nullable ones, come last.
  return std::optional<StoredDocument>(StoredDocument{std::string(st->column_text(0)), std::string(st->column_text(1)),
                                                      std::string(st->column_text(3)), std::string(st->column_text(4)),
                                                      opt(2), opt(5)});
}

Status apply_source(sql::Connection& c, ApplyStatements& q, std::string_view link_id, const std::string& project_id,
                    const PreparedSource& s, const std::string& now, bool& changed) {
  // The project's document with this content, if any, is the one to use;
  // usually that is the source's own document, found with one query.
  std::string doc_id = s.document_id;
  // s.document_id is only a proposal. If two new files with equal bytes arrive in one sync, each
  // has its own fresh id; the first is inserted, and the second finds that row by its hash and
  // uses it, so the project gains one document and two link rows.
  auto current = stored_document(q.stored, doc_id);
  if (!current) return current.error();
  if (!*current || (*current)->content_hash != s.content_hash) {
    auto* st = &q.by_hash;
    SONVALE_TRY(st->reset());
    SONVALE_TRY(st->bind_all(project_id, s.content_hash));
    auto row = st->step();
    if (!row) return row.error();
    if (*row && st->column_text(0) != doc_id) {
      doc_id = std::string(st->column_text(0));
      current = stored_document(q.stored, doc_id);
      if (!current) return current.error();
    }
  }
  // No read left open across the writes and the commit.
  SONVALE_TRY(q.stored.reset());
  SONVALE_TRY(q.by_hash.reset());
  const std::string source_text = text::path_text(s.source_path);
  const std::string doc_source_text = text::path_text(s.document_source_path);
  bool wrote = false;
  if (*current) {
    const StoredDocument& d = **current;
    // A document marked 'unavailable' whose file is back fails this test and is set to 'indexed'
    // again below, without new chunks. A NULL original path never equals the source path.
    const bool same = d.name == s.name && d.source_path == doc_source_text &&
                      d.original_source_path == source_text && d.content_hash == s.content_hash &&
                      d.status == "indexed" && !d.error;
    // New chunks force the write even when the row's fields already match, since they still have
    // to be stored.
    if (!same || s.chunks) {
      SONVALE_TRY(c.execute(
          "UPDATE rag_documents SET name = ?2, source_path = ?3, original_source_path = ?4, content_hash = ?5,"
          " status = 'indexing', error = NULL, updated_at = ?6 WHERE id = ?1",
          doc_id, s.name, doc_source_text, source_text, s.content_hash, now));
      wrote = true;
    }
  } else {
    // folder_managed is written only here; the update above leaves it alone, so a manual import
    // stays one after being matched to a linked file.
    SONVALE_TRY(c.execute(
        "INSERT INTO rag_documents (id, project_id, name, source_path, original_source_path, folder_managed,"
        " content_hash, status, error, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'indexing', NULL,"
        " ?8, ?8)",
        doc_id, project_id, s.name, doc_source_text, source_text, s.folder_managed ? 1 : 0, s.content_hash, now));
    wrote = true;
  }
  if (wrote) {
    changed = true;
    // Read back after the write, so that the chunk store is given the new name, paths and hash.
    auto doc = rag::get_document(c, doc_id);
    if (!doc) return doc.error();
    if (s.chunks) {
      auto stored = rag::store_document_chunks(c, *doc, *s.chunks, *s.embeddings);
      if (!stored) return stored.error();
    } else {
      // With no new chunks, the 'indexing' just written has to be ended here. Both updates are in
      // the same transaction, so the interim status is not committed.
      SONVALE_TRY(c.execute("UPDATE rag_documents SET status = 'indexed', error = NULL, updated_at = ?2 WHERE id = ?1",
                            doc_id, now));
    }
  }
  SONVALE_TRY(q.upsert_row.reset());
  // Uses doc_id, the document finally chosen, which may differ from the one sync_folder proposed.
  SONVALE_TRY(q.upsert_row.bind_all(link_id, source_text, doc_id, static_cast<int64_t>(s.source_size), s.modified_nanos));
  return q.upsert_row.run();
}

// The canonical forms of the documents' original paths, resolved once per
// sync and only when a file has to be matched against them.
class OriginalPaths {
 public:
  // Keeps a reference, so the documents must outlive this object and must not change while it is
  // in use.
  explicit OriginalPaths(const std::vector<FolderDocument>& docs) : docs_(docs) {}

  const FolderDocument* find(const fs::path& file) {
    if (!resolved_) {
      // One entry is pushed for each document, empty when it has no original path or the path does
      // not resolve, so that index i means the same document in both vectors.
      resolved_.emplace();
      for (const auto& d : docs_) {
        std::optional<fs::path> r;
        if (d.original_source_path) {
          std::error_code ec;
          auto p = fs::canonical(fs::path(*d.original_source_path), ec);
          if (!ec) r = std::move(p);
        }
        resolved_->push_back(std::move(r));
      }
    }
    std::error_code ec;
    const fs::path canonical_file = fs::canonical(file, ec);
    const bool file_resolves = !ec;
    for (size_t i = 0; i < docs_.size(); ++i) {
      const auto& d = docs_[i];
      if (!d.original_source_path) continue;
      // The rule of `same_source_path`, with each side resolved once.
      const bool same = (file_resolves && (*resolved_)[i]) ? paths_equal(*(*resolved_)[i], canonical_file)
                                                           : paths_equal(*d.original_source_path, file);
      if (same) return &d;
    }
    return nullptr;
  }

 private:
  const std::vector<FolderDocument>& docs_;
  std::optional<std::vector<std::optional<fs::path>>> resolved_;
};

}  // namespace

// After a failed model load, calls within model_retry_ get the stored error without reaching the
// engine. With the default of 60 s, a failure at 0 s is repeated to the passes in between, and the
// first call at 60 s or later tries again. The time is taken before the attempt, so a slow load
// counts towards the wait.
Result<std::vector<rag::Vector>> WatcherMemory::embed_passages(const std::vector<std::string>& chunks) {
  // A text without chunks needs no model, so it succeeds even while loading fails.
  if (chunks.empty()) return std::vector<rag::Vector>{};
  const auto now = Clock::now();
  if (load_failure_ && now - load_failure_->first < model_retry_) return Error(load_failure_->second);
  auto vecs = engine_.embed_with_prefix(rag::kPassagePrefix, chunks);
  // Only load failures are remembered; other embedding errors go back to the caller and the next
  // call tries the engine again.
  if (vecs) load_failure_.reset();
  else if (vecs.error().text().starts_with(rag::kModelLoadFailedPrefix))
    load_failure_.emplace(now, vecs.error().text());
  return vecs;
}

// Copies all it reads, because sync_folder goes on using the context after the connection has been
// given back.
Result<FolderContext> load_context(sql::Connection& c, std::string_view link_id) {
  FolderContext ctx;
  auto folder = get_folder(c, link_id);
  if (!folder) return Error(kFolderNotFound);
  ctx.folder = std::move(*folder);
  SONVALE_TRY(query_rows(
      c,
      "SELECT source_path, document_id, source_size, modified_nanos, active FROM rag_linked_folder_documents"
      " WHERE folder_id = ?1",
      [&](const sql::Statement& st) {
        // A negative size becomes 0; a plain cast would turn -1 into 18446744073709551615.
        const int64_t size = st.column_int64(2);
        ctx.links.push_back({std::string(st.column_text(0)), std::string(st.column_text(1)),
                             size < 0 ? 0 : static_cast<uint64_t>(size), st.column_int64(3), st.column_int64(4) != 0});
      },
      link_id));
  SONVALE_TRY(query_rows(
      c,
      "SELECT id, source_path, original_source_path, content_hash, folder_managed FROM rag_documents"
      " WHERE project_id = ?1",
      [&](const sql::Statement& st) {
        FolderDocument d;
        d.id = std::string(st.column_text(0));
        d.source_path = std::string(st.column_text(1));
        if (st.column_type(2) != SQLITE_NULL) d.original_source_path = std::string(st.column_text(2));
        d.content_hash = std::string(st.column_text(3));
        d.folder_managed = st.column_int64(4) != 0;
        ctx.documents.push_back(std::move(d));
      },
      ctx.folder.project_id));
  return ctx;
}

Result<RagLinkedFolder> apply_scan(sql::Connection& c, std::string_view link_id, const FolderContext& context,
                                   const FolderScan& scan, const std::vector<PreparedSource>& sources,
                                   const FailureList& failures, const std::vector<std::string>& seen,
                                   bool& documents_changed) {
  // Kept local until the commit, so an apply that fails part-way does not report document changes.
  bool changed = false;
  sql::Transaction tx(c);
  SONVALE_TRY(tx.begin());
  const std::string now = rag::now_rfc3339();
  const std::string& project = context.folder.project_id;
  auto statements = ApplyStatements::prepare(c);
  if (!statements) return statements.error();
  for (const auto& s : sources) SONVALE_TRY(apply_source(c, *statements, link_id, project, s, now, changed));
  // A failed file's row keeps its document but stops providing it. A file that failed before it
  // ever had a row matches nothing here, and shows only in the folder's error count and perhaps in
  // last_error.
  for (const auto& [path, error] : failures)
    SONVALE_TRY(c.execute(
        "UPDATE rag_linked_folder_documents SET active = 0, error = ?3"
        " WHERE folder_id = ?1 AND source_path = ?2 AND (active IS NOT 0 OR error IS NOT ?3)",
        link_id, path, error));
  // seen also holds the files that failed, so their fresh error is not cleared here. Files the
  // scan skipped are not in it, and their rows turn inactive just like those of deleted files.
  const std::unordered_set<std::string> seen_set(seen.begin(), seen.end());
  for (const auto& l : context.links)
    if (!seen_set.contains(l.source_path))
      SONVALE_TRY(c.execute(
          "UPDATE rag_linked_folder_documents SET active = 0, error = NULL"
          " WHERE folder_id = ?1 AND source_path = ?2 AND (active IS NOT 0 OR error IS NOT NULL)",
          link_id, l.source_path));
  // With 2 skipped entries and 1 failed file the count is 3 and last_error is that file's text;
  // with the 2 skipped alone it is the fixed skipped text.
  const int64_t errors = static_cast<int64_t>(scan.skipped + failures.size());
  std::optional<std::string> last_error;
  if (errors > 0) last_error = failures.empty() ? std::string(kSkippedOnly) : failures.front().second;
  SONVALE_TRY(c.execute(
      "UPDATE rag_linked_folders SET status = ?2, last_error = ?3, last_synced_at = ?4, updated_at = ?4,"
      " error_count = ?5 WHERE id = ?1",
      link_id, errors == 0 ? "watching" : "error", last_error, now, errors));
  // Must follow the row updates above, whose active flags it reads, and precede the count below,
  // which takes only 'indexed' documents.
  SONVALE_TRY(mark_unprovided(c, link_id, now, changed));
  // DISTINCT makes two files that share one document count once.
  SONVALE_TRY(c.execute(
      "UPDATE rag_linked_folders SET document_count = (SELECT count(DISTINCT d.id)"
      " FROM rag_linked_folder_documents f JOIN rag_documents d ON d.id = f.document_id"
      " WHERE f.folder_id = ?1 AND f.active = 1 AND d.status = 'indexed') WHERE id = ?1",
      link_id));
  SONVALE_TRY(tx.commit());
  documents_changed = documents_changed || changed;
  return get_folder(c, link_id);
}

// The link rows keep their active flags. When the folder is back, unchanged files therefore match
// their rows in sync_folder, and their documents become 'indexed' again without being embedded
// anew.
Result<RagLinkedFolder> mark_folder_unavailable(sql::Connection& c, std::string_view link_id, std::string_view error,
                                                bool& documents_changed) {
  bool changed = false;
  sql::Transaction tx(c);
  SONVALE_TRY(tx.begin());
  const std::string now = rag::now_rfc3339();
  SONVALE_TRY(c.execute(
      "UPDATE rag_linked_folders SET status = 'unavailable', last_error = ?2, error_count = 1, document_count = 0,"
      " updated_at = ?3 WHERE id = ?1",
      link_id, error, now));
  // The status had to be changed first: once 'unavailable', this folder's active rows no longer
  // count as providing their documents.
  SONVALE_TRY(mark_unprovided(c, link_id, now, changed));
  SONVALE_TRY(tx.commit());
  documents_changed = documents_changed || changed;
  return get_folder(c, link_id);
}

Result<RagLinkedFolder> sync_folder(FolderStore store, std::string_view link_id, const SyncEnv& env) {
  auto ctx = store.with_conn([&](sql::Connection& c) { return load_context(c, link_id); });
  if (!ctx) return ctx.error();
  SONVALE_TRY(store.with_conn([&](sql::Connection& c) { return set_indexing(c, link_id); }));
  const std::string& root = ctx->folder.path;
  const std::string& project = ctx->folder.project_id;
  bool changed = false;
  auto finish = [&](Result<RagLinkedFolder> r) {
    // Also after a failed apply: a chunk store rolled back leaves nothing
    // new, but dropping an entry costs one reload at most.
    if (changed || !r) env.cache.drop(project);
    return r;
  };

  auto scan = scan_sources(root);
  if (!scan) {
    const std::string text = scan.error().text();
    // An unusable root is stored as the folder's state, and the folder is returned as a success if
    // that write works, so a pass over all folders carries on.
    return finish(store.with_conn([&](sql::Connection& c) { return mark_folder_unavailable(c, link_id, text, changed); }));
  }

  // These maps point into ctx, whose vectors are not altered again. emplace keeps the first of
  // several documents with one hash.
  std::unordered_map<std::string, const FolderLink*> links_by_path;
  for (const auto& l : ctx->links) links_by_path.emplace(l.source_path, &l);
  std::unordered_map<std::string, const FolderDocument*> docs_by_id, docs_by_hash;
  for (const auto& d : ctx->documents) {
    docs_by_id.emplace(d.id, &d);
    docs_by_hash.emplace(d.content_hash, &d);
  }
  OriginalPaths originals(ctx->documents);

  std::vector<PreparedSource> prepared;
  FailureList failures;
  std::vector<std::string> seen;
  seen.reserve(scan->sources.size());
  for (const auto& src : scan->sources) {
    const std::string p = text::path_text(src.path);
    seen.push_back(p);
    const auto row_it = links_by_path.find(p);
    const FolderLink* row = row_it == links_by_path.end() ? nullptr : row_it->second;

    // Unchanged files end here without being opened. The row must also be active: one turned off
    // by a failure or absence is read again even if size and time match. A row whose document is
    // gone falls through to a full read too.
    if (row && row->active && row->source_size == src.size && row->modified_nanos == src.modified_nanos) {
      if (auto d = docs_by_id.find(row->document_id); d != docs_by_id.end()) {
        const FolderDocument& doc = *d->second;
        // chunks stays unset, which tells apply_source that the stored ones remain valid.
        PreparedSource s;
        s.source_path = src.path;
        s.document_source_path = doc.folder_managed ? src.path : fs::path(doc.source_path);
        s.content_hash = doc.content_hash;
        s.document_id = doc.id;
        s.name = file_name_of(src.path);
        s.source_size = row->source_size;
        s.modified_nanos = row->modified_nanos;
        s.folder_managed = doc.folder_managed;
        prepared.push_back(std::move(s));
        continue;
      }
    }

    const auto memo_key = std::make_pair(ctx->folder.id, p);
    if (env.memory) {
      // The change time matters for permission errors: making an unreadable file readable alters
      // neither its size nor its modification time, yet it has to be tried again.
      auto m = env.memory->failed.find(memo_key);
      if (m != env.memory->failed.end()) {
        if (m->second.size == src.size && m->second.modified_nanos == src.modified_nanos &&
            m->second.changed_nanos == src.changed_nanos) {
          failures.emplace_back(p, m->second.error);
          continue;
        }
        env.memory->failed.erase(m);
      }
    }
    // Failures that the same bytes would repeat; an embedding failure is not
    // one of them (the memory's model retry covers it).
    auto fail = [&](const std::string& error, bool remember) {
      failures.emplace_back(p, error);
      if (env.memory && remember)
        env.memory->failed[memo_key] = {src.size, src.modified_nanos, src.changed_nanos, error};
    };

    if (env.before_read) env.before_read(src.path);
    auto bytes = read_source(root, src.path);
    if (!bytes) {
      fail(bytes.error().text(), true);
      continue;
    }

    // The order sets the preference: a document imported from this very path, then the one this
    // file was linked to, then any with the same content. The last covers a renamed file: b.md
    // with the bytes of the former a.md takes over that document and needs no embedding.
    const FolderDocument* doc = originals.find(src.path);
    if (!doc && row)
      if (auto d = docs_by_id.find(row->document_id); d != docs_by_id.end()) doc = d->second;
    if (!doc)
      if (auto d = docs_by_hash.find(bytes->hash); d != docs_by_hash.end()) doc = d->second;

    PreparedSource s;
    s.source_path = src.path;
    s.content_hash = bytes->hash;
    s.name = file_name_of(src.path);
    // Size and time come from the listing, not from the bytes read. A file listed at 100 bytes
    // that grows to 120 before the read is stored as 100, so the next pass sees a difference and
    // reads it again.
    s.source_size = src.size;
    s.modified_nanos = src.modified_nanos;
    bool index = true;
    if (!doc) {
      s.document_id = uuid::v4();
      s.document_source_path = src.path;
      s.folder_managed = true;
    } else {
      s.document_id = doc->id;
      s.folder_managed = doc->folder_managed;
      s.document_source_path = doc->folder_managed ? src.path : fs::path(doc->source_path);
      index = doc->content_hash != bytes->hash;
      if (index && !doc->folder_managed) {
        // A manual import keeps its own copy as the document's source, so the copy is brought to
        // the new bytes before the document's new hash is applied.
        if (auto st = update_manual_snapshot(doc->source_path, root, bytes->bytes); !st) {
          fail(st.error().text(), true);
          continue;
        }
      }
    }
    if (index) {
      auto text = extract_source_text(src.path, bytes->bytes);
      if (!text) {
        fail(text.error().text(), true);
        continue;
      }
      auto chunks = rag::chunk_text(*text);
      auto vectors = env.embedder.embed_passages(chunks);
      if (!vectors) {
        fail(vectors.error().text(), false);
        continue;
      }
      if (vectors->size() != chunks.size()) {
        fail(kCountMismatch, false);
        continue;
      }
      // Set together: apply_source reads embeddings whenever chunks is present.
      s.chunks = std::move(chunks);
      s.embeddings = std::move(*vectors);
    }
    if (env.memory) env.memory->failed.erase(memo_key);
    prepared.push_back(std::move(s));
  }

  // The apply is finished before finish looks at changed, so the search cache is dropped after the
  // commit and cannot be refilled from the old rows in between.
  return finish(store.with_conn([&](sql::Connection& c) {
    return apply_scan(c, link_id, *ctx, *scan, prepared, failures, seen, changed);
  }));
}

// Passes no failure memory, so a sync started by hand reads files again that the watcher is
// holding back.
Result<RagLinkedFolder> sync_folder(FolderStore store, std::string_view link_id, rag::RagEngine& engine) {
  EngineEmbedder embedder(engine);
  return sync_folder(store, link_id, SyncEnv{embedder, engine.search_cache()});
}

// The ids are collected first, so no query stays open while folders are synced. An error returned
// for one folder ends the pass; what earlier folders committed stays in place.
Result<std::vector<RagLinkedFolder>> sync_all_folders_locked(FolderStore store, const SyncEnv& env) {
  auto ids = store.with_conn([](sql::Connection& c) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    SONVALE_TRY(query_rows(c, "SELECT id FROM rag_linked_folders ORDER BY project_id, path",
                           [&](const sql::Statement& st) { out.emplace_back(st.column_text(0)); }));
    return out;
  });
  if (!ids) return ids.error();
  std::vector<RagLinkedFolder> out;
  for (const auto& id : *ids) {
    auto f = sync_folder(store, id, env);
    if (!f) return f.error();
    out.push_back(std::move(*f));
  }
  return out;
}

}  // namespace sonvale::rag_folders
