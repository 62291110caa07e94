/*
 * Keeps projects, documents and chunks in the database and the documents' file copies in a folder
 * per project. A file is first copied or written under a fresh name, `upsert_document_record` then
 * registers it as "indexing", and `store_document_chunks` saves its chunks and turns it to
 * "indexed", the status that search loads. Functions taking a connection run on the one the caller
 * holds, and the writes that return a record read it back from the database. File and database
 * work are separate calls here, so neither undoes the other.
 */
#include "rag/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <unicode/utf8.h>

#include "core/fs_util.h"
#include "core/text_util.h"
#include "core/unique_fd.h"
#include "core/uuid.h"
#include "settings/paths.h"

namespace sonvale::rag {

namespace {

// The column order is what `read_project_row` reads by position. The counts are subqueries, so a
// project without documents or chunks still appears, with zeros.
constexpr const char* kProjectColumns =
    "SELECT p.id, p.name, p.color, p.prompt, p.created_at, p.updated_at,"
    " (SELECT count(*) FROM rag_documents d WHERE d.project_id = p.id),"
    " (SELECT count(*) FROM rag_chunks c WHERE c.project_id = p.id)"
    " FROM rag_projects p ORDER BY p.updated_at DESC";

// Shared by the listing and the single lookup so that both give `read_document_row` the same
// columns in the same order.
#define SONVALE_DOCUMENT_SELECT                                                                     \
  "SELECT d.id, d.project_id, d.name, d.source_path, d.original_source_path, d.status, d.error,"    \
  " d.content_hash, d.created_at, d.updated_at,"                                                    \
  " (SELECT count(*) FROM rag_chunks c WHERE c.document_id = d.id)"                                 \
  " FROM rag_documents d"
constexpr const char* kDocumentColumns = SONVALE_DOCUMENT_SELECT " WHERE d.project_id = ?1 ORDER BY d.updated_at DESC";
constexpr const char* kOneDocument = SONVALE_DOCUMENT_SELECT " WHERE d.id = ?1";
#undef SONVALE_DOCUMENT_SELECT


// Rows that cannot be read as the record are left out; a failed step is an
// error, never a shorter list.
template <class T, class Read>
Result<std::vector<T>> read_rows(sql::Statement& st, Read read) {
  std::vector<T> out;
  for (;;) {
    auto row = st.step();
    if (!row) return row.error();
    if (!*row) return out;
    // An empty value from `read` means the row does not fit the record.
    if (auto v = read(st)) out.push_back(std::move(*v));
  }
}

// `arg` is bound to the first parameter when given, so it must be present exactly when the SQL has
// one.
Result<int64_t> count(sql::Connection& c, const char* sql, const std::optional<std::string>& arg = std::nullopt) {
  auto st = c.prepare(sql);
  if (!st) return st.error();
  if (arg) SONVALE_TRY(st->bind(1, *arg));
  auto row = st->step();
  if (!row) return row.error();
  if (!*row) return Error("Query returned no rows");
  return st->column_int64(0);
}

// Goes through `project_dir` first, so an invalid id is refused before any directory is created.
Result<fs::path> documents_dir(std::string_view project_id) {
  auto dir = project_dir(project_id);
  if (!dir) return dir.error();
  auto docs = *dir / "Documents";
  SONVALE_TRY(fs_util::create_private_dirs(docs));
  return docs;
}

// With `O_EXCL` the open fails if the name is taken, so an existing file is not truncated or
// written into.
Result<UniqueFd> create_new_file(const fs::path& p) {
  UniqueFd fd = fs_util::open_private(p, O_WRONLY | O_CREAT | O_EXCL);
  if (!fd) return Error(fs_util::errno_text(errno));
  return fd;
}

}  // namespace

// ---- projects and documents ----

Result<std::vector<RagProject>> list_projects(sql::Connection& c) {
  auto st = c.prepare(kProjectColumns);
  if (!st) return st.error();
  return read_rows<RagProject>(*st, read_project_row);
}

// Searches the full listing, so the record carries the same counts. A row that exists but cannot
// be read is left out of that listing and is therefore reported as not found.
Result<RagProject> get_project(sql::Connection& c, std::string_view id) {
  auto all = list_projects(c);
  if (!all) return all.error();
  for (auto& p : *all)
    if (p.id == id) return std::move(p);
  return Error(kProjectNotFound);
}

// The id is made here, not by the database, so the new row can be read back by it. Parameter 5 is
// used twice, giving both timestamps the same value.
Result<RagProject> create_project(sql::Connection& c, std::string_view name, const std::optional<std::string>& color,
                                  const std::optional<std::string>& prompt) {
  const std::string id = uuid::v4();
  const std::string now = now_rfc3339();
  std::string clean(text::trim(name));
  // A name that is absent or only white space after trimming takes the default.
  if (clean.empty()) clean = kDefaultProjectName;
  SONVALE_TRY(c.execute(
      "INSERT INTO rag_projects (id, name, color, prompt, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5)", id,
      clean, color.value_or(kDefaultProjectColor), prompt.value_or(""), now));
  return get_project(c, id);
}

// Reading the current row first supplies the values for absent fields and turns an unknown id into
// an error, as an UPDATE that matches no row would succeed silently. An empty string counts as
// given and replaces the old value.
Result<RagProject> update_project(sql::Connection& c, std::string_view id, const std::optional<std::string>& name,
                                  const std::optional<std::string>& color, const std::optional<std::string>& prompt) {
  auto current = get_project(c, id);
  if (!current) return current.error();
  SONVALE_TRY(c.execute("UPDATE rag_projects SET name = ?2, color = ?3, prompt = ?4, updated_at = ?5 WHERE id = ?1",
                        id, name.value_or(current->name), color.value_or(current->color),
                        prompt.value_or(current->prompt), now_rfc3339()));
  return get_project(c, id);
}

// Documents and chunks are left to the schema's cascades, and files in the project's folder are
// not touched. An unknown id is not an error, as the statement just matches nothing.
Status delete_project(sql::Connection& c, std::string_view id) {
  return c.execute("DELETE FROM rag_projects WHERE id = ?1", id);
}

Result<std::vector<RagDocument>> list_documents(sql::Connection& c, std::string_view project_id) {
  auto st = c.prepare(kDocumentColumns);
  if (!st) return st.error();
  SONVALE_TRY(st->bind(1, project_id));
  return read_rows<RagDocument>(*st, read_document_row);
}

Result<RagDocument> get_document(sql::Connection& c, std::string_view id) {
  // One row, not the project's whole listing: a folder sync reads a
  // document back for every file it writes.
  auto st = c.prepare(kOneDocument);
  if (!st) return st.error();
  SONVALE_TRY(st->bind(1, id));
  auto row = st->step();
  if (!row) return row.error();
  if (!*row) return Error("Query returned no rows");
  // A row that is there but does not fit the record gets a different error from a missing row.
  if (auto d = read_document_row(*st)) return std::move(*d);
  return Error("Documento RAG no encontrado");
}

Result<RagStatus> status(sql::Connection& c, const std::optional<std::string>& project_id) {
  RagStatus s;
  if (project_id) {
    // For a single project this is set without a query; only its documents and chunks are counted.
    s.project_count = 1;
    auto docs = count(c, "SELECT count(*) FROM rag_documents WHERE project_id = ?1", project_id);
    if (!docs) return docs.error();
    auto chunks = count(c, "SELECT count(*) FROM rag_chunks WHERE project_id = ?1", project_id);
    if (!chunks) return chunks.error();
    s.document_count = *docs;
    s.chunk_count = *chunks;
    return s;
  }
  auto projects = count(c, "SELECT count(*) FROM rag_projects");
  if (!projects) return projects.error();
  auto docs = count(c, "SELECT count(*) FROM rag_documents");
  if (!docs) return docs.error();
  auto chunks = count(c, "SELECT count(*) FROM rag_chunks");
  if (!chunks) return chunks.error();
  s.project_count = *projects;
  s.document_count = *docs;
  s.chunk_count = *chunks;
  return s;
}

// ---- managed copies ----

Result<fs::path> projects_root() {
  auto home = paths::home_dir();
  if (!home) return Error("Cannot find home dir");
  return *home / "Sonvale" / "Projects";
}

// Keeps ASCII letters, digits, "-", "." and "_", and turns each other character into one
// underscore: "Año 1.pdf" becomes "A_o_1.pdf". No slash survives, so the result is a single path
// component. It can still be "..", which callers make harmless by putting an id in front.
std::string sanitize_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* p = reinterpret_cast<const uint8_t*>(name.data());
  const int32_t len = static_cast<int32_t>(name.size());
  int32_t i = 0;
  while (i < len) {
    const unsigned char b = p[i];
    const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                      b == '.' || b == '_';
    out += keep ? static_cast<char>(b) : '_';
    // Steps over the whole UTF-8 character, so a two-byte letter gives one underscore and not two.
    U8_FWD_1(p, i, len);
  }
  return out;
}

// The id is used as a directory name under the root, so values that would name the root itself,
// its parent or a nested path are refused.
Result<fs::path> project_dir(std::string_view project_id) {
  if (project_id.empty() || project_id == "." || project_id == ".." ||
      project_id.find('/') != std::string_view::npos || project_id.find('\0') != std::string_view::npos)
    return Error("invalid project id");
  auto root = projects_root();
  if (!root) return root.error();
  return *root / std::string(project_id);
}

Result<fs::path> copy_document_to_project(std::string_view project_id, const fs::path& source) {
  const std::string name = source.filename().native();
  if (name.empty() || !text::is_valid_utf8(name)) return Error("document path has no file name");
  auto dir = documents_dir(project_id);
  if (!dir) return dir.error();
  // Opened before the target is created, so a missing or unreadable source leaves no empty file
  // behind.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Error(fs_util::errno_text(errno));
  // The fresh id in front lets several files of the same name live side by side.
  const fs::path target = *dir / (uuid::v4() + "-" + sanitize_file_name(name));
  auto out = create_new_file(target);
  if (!out) return out.error();
  // A copy cut short would be read by nothing: it goes.
  auto copied = [&]() -> Status {
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0) {
        // A signal interrupted the read before any data came, so it is simply tried again.
        if (errno == EINTR) continue;
        return Error(fs_util::errno_text(errno));
      }
      if (n == 0) break;
      SONVALE_TRY(fs_util::write_all(out->get(), std::string_view(buf, static_cast<size_t>(n))));
    }
    // Some file systems report a failed write only on close, so its result counts. `release` gives
    // up ownership first, so the descriptor is not closed a second time.
    if (::close(out->release()) != 0) return Error(fs_util::errno_text(errno));
    return {};
  }();
  if (!copied) {
    // Closes the file if the copy stopped before the close above; after `release` there is nothing
    // left to close.
    out->reset();
    ::unlink(target.c_str());
    return copied.error();
  }
  return target;
}

Result<fs::path> write_document_snapshot(std::string_view project_id, std::string_view file_name,
                                         std::string_view bytes) {
  auto dir = documents_dir(project_id);
  if (!dir) return dir.error();
  const fs::path target = *dir / (uuid::v4() + "-" + sanitize_file_name(file_name));
  auto out = create_new_file(target);
  if (!out) return out.error();
  Status st = fs_util::write_all(out->get(), bytes);
  // Closed here only after a complete write, so a write error is not replaced by a later close
  // error.
  if (st && ::close(out->release()) != 0) st = Error(fs_util::errno_text(errno));
  if (!st) {
    out->reset();
    ::unlink(target.c_str());
    return st.error();
  }
  return target;
}

// ---- document records and chunks ----

Result<RagDocument> upsert_document_record(sql::Connection& c, std::string_view project_id, std::string_view name,
                                           std::string_view source_path,
                                           const std::optional<std::string>& original_source_path,
                                           std::string_view content_hash) {
  // Documents are identified by their content within the project. A match returns the existing
  // record unchanged, whatever its status, and the name and paths passed in are not used.
  auto st = c.prepare("SELECT id FROM rag_documents WHERE project_id = ?1 AND content_hash = ?2");
  if (!st) return st.error();
  SONVALE_TRY(st->bind_all(project_id, content_hash));
  auto row = st->step();
  if (!row) return row.error();
  if (*row) return get_document(c, std::string(st->column_text(0)));
  const std::string id = uuid::v4();
  const std::string now = now_rfc3339();
  // The row starts as "indexing", which keeps it out of search until its chunks are stored.
  // Without an original path, the stored path fills that column.
  SONVALE_TRY(c.execute(
      "INSERT INTO rag_documents (id, project_id, name, source_path, original_source_path, content_hash, status,"
      " error, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'indexing', NULL, ?7, ?7)",
      id, project_id, name, source_path, original_source_path.value_or(std::string(source_path)), content_hash, now));
  return get_document(c, id);
}

// Replaces all chunks of the document. It opens no transaction of its own, so whether a failure
// halfway undoes the deletion depends on one held by the caller.
Result<RagDocument> store_document_chunks(sql::Connection& c, const RagDocument& doc,
                                          const std::vector<std::string>& chunks,
                                          const std::vector<std::vector<float>>& vectors) {
  // Checked before the deletion, so a mismatch leaves the old chunks in place.
  if (chunks.size() != vectors.size()) return Error("embedding count did not match chunk count");
  const std::string now = now_rfc3339();
  SONVALE_TRY(c.execute("DELETE FROM rag_chunks WHERE document_id = ?1", doc.id));
  auto ins = c.prepare(
      "INSERT INTO rag_chunks (id, project_id, document_id, chunk_index, text, embedding_json, created_at)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!ins) return ins.error();
  for (size_t i = 0; i < chunks.size(); ++i) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, and this one
    // is reused for every chunk.
    SONVALE_TRY(ins->reset());
    SONVALE_TRY(ins->bind_all(uuid::v4(), doc.project_id, doc.id, static_cast<int64_t>(i), chunks[i],
                              embedding_json(vectors[i]), now));
    SONVALE_TRY(ins->run());
  }
  // Set after the inserts, so the document is marked as searchable only once they have all
  // succeeded. It also clears the error of an earlier attempt.
  SONVALE_TRY(c.execute("UPDATE rag_documents SET status = 'indexed', error = NULL, updated_at = ?2 WHERE id = ?1",
                        doc.id, now));
  // Moves the project to the top of `list_projects`, which sorts by this time.
  SONVALE_TRY(c.execute("UPDATE rag_projects SET updated_at = ?2 WHERE id = ?1", doc.project_id, now));
  return get_document(c, doc.id);
}

// The chunks stay stored, but the status takes them out of what `load_project_candidates` returns.
Status mark_document_error(sql::Connection& c, std::string_view document_id, std::string_view error) {
  return c.execute("UPDATE rag_documents SET status = 'error', error = ?2, updated_at = ?3 WHERE id = ?1",
                   document_id, error, now_rfc3339());
}

// Writes the compact array that `parse_embedding` reads back. An empty vector becomes "[]", which
// is stored like the others but skipped by the ranking.
std::string embedding_json(const std::vector<float>& v) {
  Json arr = Json::array();
  arr.get_ref<Json::array_t&>().reserve(v.size());
  for (float x : v) arr.push_back(json_f32(x));
  return arr.dump();
}

}  // namespace sonvale::rag
