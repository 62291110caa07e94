/*
 * Brings a project's documents up to date with their source files. Each source is read under a
 * size limit and its hash compared with the stored one; a difference leads through a new copy,
 * text extraction and embedding to one transaction that replaces chunks, hash and path. A failure
 * on one document is counted and the loop goes on. The old copy is removed only after the commit,
 * so the record has a file to name throughout.
 */
#include "rag/refresh.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs_util.h"
#include "core/text_util.h"
#include "core/unique_fd.h"
#include "rag/folder_scan.h"
#include "rag/import.h"
#include "rag/search.h"
#include "rag/store.h"
#include "rag/text.h"

namespace sonvale::rag {

namespace {

void remove_file(const fs::path& p) { ::unlink(p.c_str()); }

// The former copy of a refreshed document goes when it is one of the
// project's managed copies that no record names any more.
void remove_unused_copy(Db& db, std::string_view project_id, const std::string& old_path) {
  auto dir = project_dir(project_id);
  if (!dir) return;
  const fs::path docs = *dir / "Documents";
  const fs::path old{old_path};
  // A source path directly outside the Documents folder may be the user's own file, so it is never
  // deleted.
  if (old.parent_path() != docs) return;
  auto used = db.with_conn([&](sql::Connection& c) -> Result<bool> {
    auto st = c.prepare("SELECT 1 FROM rag_documents WHERE source_path = ?1 LIMIT 1");
    if (!st) return st.error();
    SONVALE_TRY(st->bind(1, old_path));
    return st->step();
  });
  // A failed query leaves the file in place; only a successful one that finds no row allows the
  // removal.
  if (used && !*used) remove_file(old);
}

}  // namespace

Json to_json(const RagRefreshResult& r) {
  Json j = Json::object();
  j["scanned"] = r.scanned;
  j["refreshed"] = r.refreshed;
  j["unchanged"] = r.unchanged;
  j["unavailable"] = r.unavailable;
  j["errors"] = r.errors;
  return j;
}

Result<std::optional<RefreshSource>> read_refresh_source(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<RefreshSource>();
    return Error(fs_util::errno_text(errno));
  }
  // lstat doesn't follow a final link, so a link fails the regular-file test here even when its
  // target is a supported document.
  if (!S_ISREG(st.st_mode) || !is_supported_document(path)) return Error(kNotSupportedSource);
  if (static_cast<uint64_t>(st.st_size) > kRefreshSizeLimit) return Error(kRefreshTooLarge);
  // The path may have changed since lstat: O_NOFOLLOW turns a new link into ELOOP, and O_NONBLOCK
  // keeps a FIFO from hanging the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return Error(kNotSupportedSource);
    if (errno == ENOENT) return std::optional<RefreshSource>();
    return Error(fs_util::errno_text(errno));
  }
  if (::fstat(fd.get(), &st) != 0) return Error(fs_util::errno_text(errno));
  if (!S_ISREG(st.st_mode)) return Error(kNotSupportedSource);
  if (static_cast<uint64_t>(st.st_size) > kRefreshSizeLimit) return Error(kRefreshTooLarge);
  auto bytes = rag_folders::read_at_most(fd.get(), static_cast<uint64_t>(st.st_size), kRefreshSizeLimit);
  if (!bytes) return bytes.error();
  // The file can grow after fstat. Reading one byte past the limit shows this: 33554432 bytes
  // pass, 33554433 are refused.
  if (bytes->size() > kRefreshSizeLimit) return Error(kRefreshTooLarge);
  RefreshSource out;
  out.hash = hash_bytes(*bytes);
  out.bytes = std::move(*bytes);
  return std::optional<RefreshSource>(std::move(out));
}

Result<RagRefreshResult> refresh_imported(Db& db, RagEngine& engine, std::string_view project_id) {
  auto docs = db.with_conn([&](sql::Connection& c) { return list_documents(c, project_id); });
  if (!docs) return docs.error();
  // Checked up front, so a project whose folder can't be resolved fails the whole call before any
  // source is read.
  if (auto dir = project_dir(project_id); !dir) return dir.error();

  RagRefreshResult out;
  out.scanned = docs->size();
  for (const auto& doc : *docs) {
    // Without an original path, the document's stored file is itself the source to compare.
    const fs::path path{doc.original_source_path.value_or(doc.source_path)};
    auto source = read_refresh_source(path);
    if (!source) {
      ++out.errors;
      continue;
    }
    if (!*source) {
      ++out.unavailable;
      continue;
    }
    if ((*source)->hash == doc.content_hash) {
      ++out.unchanged;
      continue;
    }
    const std::string last = path.filename().native();
    // A file name that is empty or not valid UTF-8 gives way to the document's recorded name.
    const std::string file_name = text::is_valid_utf8(last) && !last.empty() ? last : doc.name;
    auto copy = write_document_snapshot(project_id, file_name, (*source)->bytes);
    if (!copy) {
      ++out.errors;
      continue;
    }
    // Shared exit for failures after the copy exists: the new copy goes, and `mark` decides
    // whether the error is written onto the document. A failure to write that mark is ignored, so
    // the remaining documents still get their turn.
    auto failed = [&](const std::string& error, bool mark) {
      remove_file(*copy);
      if (mark) (void)db.with_conn([&](sql::Connection& c) { return mark_document_error(c, doc.id, error); });
      engine.search_cache().drop(doc.project_id);
      ++out.errors;
    };
    auto text = extract_document_text(*copy);
    if (!text) {
      failed(text.error().text(), true);
      continue;
    }
    // Embedding is done before the transaction opens, so the database lock isn't held during the
    // slow part.
    auto prepared = prepare_document_chunks(engine, *text);
    if (!prepared) {
      failed(prepared.error().text(), true);
      continue;
    }
    // The chunks and the new hash and path go in together: a new content
    // that another document already has leaves this one as it was.
    bool store_failed = false;
    auto stored = db.with_conn([&](sql::Connection& c) -> Status {
      sql::Transaction tx(c);
      SONVALE_TRY(tx.begin());
      auto st = store_document_chunks(c, doc, prepared->chunks, prepared->vectors);
      if (!st) {
        store_failed = true;
        return st.error();
      }
      SONVALE_TRY(c.execute("UPDATE rag_documents SET content_hash = ?2, source_path = ?3 WHERE id = ?1", doc.id,
                            (*source)->hash, text::path_text(*copy)));
      return tx.commit();
    });
    if (!stored) {
      failed(stored.error().text(), store_failed);
      continue;
    }
    engine.search_cache().drop(doc.project_id);
    // Must follow the commit: until then this document's own row still names the old path and the
    // copy would count as used. `doc` comes from the earlier listing, so it still holds that old
    // path.
    remove_unused_copy(db, project_id, doc.source_path);
    ++out.refreshed;
  }
  return out;
}

}  // namespace sonvale::rag
