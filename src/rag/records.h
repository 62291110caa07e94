// The records the knowledge base hands to the page and to the copilot, and
// the row readers of its two listings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "library/db.h"

namespace sonvale::rag {

inline constexpr const char* kEmbeddingModelId = "intfloat/multilingual-e5-small";

struct RagProject {
  std::string id;
  std::string name;
  std::string color;
  std::string prompt;
  int64_t document_count = 0;
  int64_t chunk_count = 0;
  std::string created_at;
  std::string updated_at;
};

struct RagDocument {
  std::string id;
  std::string project_id;
  std::string name;
  std::string source_path;
  std::optional<std::string> original_source_path;
  std::string status;
  int64_t chunk_count = 0;
  std::optional<std::string> error;
  std::string content_hash;
  std::string created_at;
  std::string updated_at;
};

struct RagSearchResult {
  std::string chunk_id;
  std::string document_name;
  std::optional<std::string> document_id;
  std::optional<uint64_t> chunk_index;
  std::optional<std::string> source_path;
  std::string text;
  float score = 0;
};

struct RagStatus {
  int64_t project_count = 0;
  int64_t document_count = 0;
  int64_t chunk_count = 0;
};

Json to_json(const RagProject& p);
Json to_json(const RagDocument& d);
Json to_json(const RagSearchResult& r);
Json to_json(const RagStatus& s);

// The timestamp form of every knowledge-base table.
std::string now_rfc3339();

// Row readers: columns (id, name, color, prompt, created_at, updated_at,
// document count, chunk count) and (id, project_id, name, source_path,
// original_source_path, status, error, content_hash, created_at, updated_at,
// chunk count). None when a column has the wrong type.
std::optional<RagProject> read_project_row(const sql::Statement& st);
std::optional<RagDocument> read_document_row(const sql::Statement& st);

}  // namespace sonvale::rag
