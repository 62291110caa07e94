// Store operations on knowledge projects and their documents, and the
// storage side of indexing: managed copies, find-or-create by content, chunk
// replacement, failures written onto a document.
//
// The database operations take the connection the caller holds through
// `Db::with_conn`; each statement commits on its own unless the caller opened
// a transaction. Errors are SQLite's or the operating system's text, or the
// fixed texts named below.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "library/db.h"
#include "rag/records.h"

namespace sonvale::rag {

namespace fs = std::filesystem;

inline constexpr const char* kProjectNotFound = "Proyecto RAG no encontrado";
inline constexpr const char* kDefaultProjectName = "Untitled project";
inline constexpr const char* kDefaultProjectColor = "#38bdf8";

// ---- projects and documents ----

// Newest `updated_at` first, with document and chunk counts.
Result<std::vector<RagProject>> list_projects(sql::Connection& c);
Result<RagProject> get_project(sql::Connection& c, std::string_view id);
Result<RagProject> create_project(sql::Connection& c, std::string_view name, const std::optional<std::string>& color,
                                  const std::optional<std::string>& prompt);
Result<RagProject> update_project(sql::Connection& c, std::string_view id, const std::optional<std::string>& name,
                                  const std::optional<std::string>& color, const std::optional<std::string>& prompt);
// The row and, through the cascades, its documents, chunks and linked
// folders. An unknown id is no error.
Status delete_project(sql::Connection& c, std::string_view id);
// Newest `updated_at` first, every status, with chunk counts.
Result<std::vector<RagDocument>> list_documents(sql::Connection& c, std::string_view project_id);
// "Query returned no rows" for an unknown id.
Result<RagDocument> get_document(sql::Connection& c, std::string_view id);
// Counts of one project (any id) or of the whole base.
Result<RagStatus> status(sql::Connection& c, const std::optional<std::string>& project_id);

// ---- managed copies ----

// ~/Sonvale/Projects (not created); "Cannot find home dir" without a home.
Result<fs::path> projects_root();
// Keeps A-Z, a-z, 0-9, "-", "." and "_"; every other character becomes "_".
std::string sanitize_file_name(std::string_view name);
// ~/Sonvale/Projects/<id>; "invalid project id" unless `id` is one plain
// folder name.
Result<fs::path> project_dir(std::string_view project_id);
// A new copy `<uuid>-<sanitised name>` in the project's Documents folder,
// streamed from `source`. Folders and copies are owner-only.
Result<fs::path> copy_document_to_project(std::string_view project_id, const fs::path& source);
Result<fs::path> write_document_snapshot(std::string_view project_id, std::string_view file_name,
                                         std::string_view bytes);

// ---- document records and chunks ----

// The project's document with this content hash, or a new "indexing" one.
Result<RagDocument> upsert_document_record(sql::Connection& c, std::string_view project_id, std::string_view name,
                                           std::string_view source_path,
                                           const std::optional<std::string>& original_source_path,
                                           std::string_view content_hash);
// Replaces the document's chunks and marks it "indexed".
Result<RagDocument> store_document_chunks(sql::Connection& c, const RagDocument& doc,
                                          const std::vector<std::string>& chunks,
                                          const std::vector<std::vector<float>>& vectors);
Status mark_document_error(sql::Connection& c, std::string_view document_id, std::string_view error);

// A vector as compact JSON: each number the float's shortest form, null when
// not finite.
std::string embedding_json(const std::vector<float>& v);

}  // namespace sonvale::rag
