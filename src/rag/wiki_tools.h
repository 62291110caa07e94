// The copilot's read-only document tools: the tool-call format a model
// answers with, the tools' execution against a project, the text form of a
// result shown back to the model and the bounded growth of its evidence.
// Nothing here writes to the database or to files, or logs anything.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "library/db.h"
#include "rag/records.h"

namespace sonvale::wiki_tools {

struct ListDocuments {};
struct SearchWiki {
  std::string query;
};
struct ReadDocument {
  std::string document_id;
  uint64_t start_chunk = 0;
  uint64_t count = 4;
};

struct WikiToolCall {
  std::variant<ListDocuments, SearchWiki, ReadDocument> call;
  // "list_documents", "search_wiki" or "read_document".
  std::string_view tool() const;
  // Compact JSON, "tool" first, every argument with its default.
  std::string serialize() const;
};

struct WikiChunk {
  std::string chunk_id;
  std::string document_id;
  std::string document_name;
  uint64_t chunk_index = 0;
  std::string source_path;
  std::string text;
};
Json to_json(const WikiChunk& c);

struct WikiToolStep {
  std::string tool;
  std::string input;
  std::string result_summary;
};
Json to_json(const WikiToolStep& s);

using WikiToolResult =
    std::variant<std::vector<rag::RagDocument>, std::vector<rag::RagSearchResult>, std::vector<WikiChunk>>;

inline constexpr size_t kMaxReadChunks = 8;

// The one tool call of a model's reply: the span from its first "{" to its
// last "}". "respuesta de herramienta no es JSON" without such a span,
// "unknown tool or invalid arguments" when it is not a valid call.
Result<WikiToolCall> parse_tool_call(std::string_view reply);

// Runs a tool on the connection the caller holds. "search_wiki" is the
// caller's own work ("search requires a prepared query vector").
Result<WikiToolResult> execute_tool(sql::Connection& c, std::string_view project_id, const WikiToolCall& call);

// Compact JSON of the result cut to `limit` characters.
std::string render_tool_result(const WikiToolResult& result, size_t limit);

// `existing` followed by as much of `addition` as keeps the whole within
// `limit` characters; `existing` is never shortened.
std::string append_bounded(std::string_view existing, std::string_view addition, size_t limit);

}  // namespace sonvale::wiki_tools
