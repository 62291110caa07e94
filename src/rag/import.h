// Putting the user's files into a knowledge project: one file, a list, a
// whole folder, re-indexing a stored document, and the demo project. Each
// database step takes the database lock for itself; reading, copying,
// extraction and embedding run with no lock held.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "library/db.h"
#include "rag/engine.h"
#include "rag/records.h"
#include "rag/text.h"

namespace sonvale::rag {

namespace fs = std::filesystem;

// The outcome of importing one path: exactly one of document and error.
struct RagImportResult {
  std::string source_path;
  std::optional<RagDocument> document;
  std::optional<std::string> error;
};
Json to_json(const RagImportResult& r);

struct RagDirectoryImportResult {
  std::string directory_path;
  uint64_t discovered_count = 0;
  uint64_t imported_count = 0;
  uint64_t error_count = 0;
  std::vector<RagImportResult> results;
};
Json to_json(const RagDirectoryImportResult& r);

// Every supported regular file below `dir`, sorted component by component.
// Symbolic links are passed over, and so are folders of the skipped names
// (".git", "node_modules", ...) below `dir`. Any failure fails the walk.
Result<std::vector<fs::path>> collect_supported_documents(const fs::path& dir);

// The bytes of a file given for import: a regular file (following links) of
// at most the linked folders' 32 MiB, read without blocking. Otherwise
// "documento no encontrado", the system's text for a folder, "source is not
// a regular file" or "source exceeds 32 MiB limit".
Result<std::string> read_import_source(const fs::path& source);

// Reads, copies, finds or creates the record by content, and indexes it
// unless it is already indexed with chunks. A copy that no record takes is
// removed.
Result<RagDocument> import_one_document(Db& db, RagEngine& engine, std::string_view project_id,
                                        std::string_view source_path);
// Extracts, chunks, embeds and stores; a failure is written onto the document.
Result<RagDocument> index_existing_document(Db& db, RagEngine& engine, const RagDocument& doc);

std::vector<RagImportResult> import_documents(Db& db, RagEngine& engine, std::string_view project_id,
                                              const std::vector<std::string>& paths);
Result<RagDirectoryImportResult> import_directory(Db& db, RagEngine& engine, std::string_view project_id,
                                                  std::string_view directory_path);
Result<RagDocument> reindex_document(Db& db, RagEngine& engine, std::string_view document_id);

// Deletes the project and then its folder of managed copies (a failed removal
// is one line on stderr).
Status delete_project_and_files(Db& db, RagEngine& engine, std::string_view project_id);

// ---- the demo project ----

inline constexpr const char* kDemoDirPrefix = "sonvale-demo-wiki-";

// Spanish when the locale's first two bytes are "es".
bool demo_is_spanish(std::string_view locale);
// Creates `dir` (owner-only) and writes the three demo files of the locale.
Result<std::vector<fs::path>> write_demo_wiki(const fs::path& dir, std::string_view locale);
// The existing demo project with documents, or a new one built from the
// demo files through the ordinary import.
Result<RagProject> create_demo_project(Db& db, RagEngine& engine, std::string_view locale);
// Removes demo folders that an earlier run left in the temporary folder.
void sweep_stale_demo_dirs();

}  // namespace sonvale::rag
