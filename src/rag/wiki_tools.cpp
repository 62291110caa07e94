/*
 * Turns the text of a model's reply into a typed tool call, runs that call against one project's
 * indexed documents, and renders the rows as bounded JSON text. Parsing goes through a small SAX
 * handler that keeps repeated keys, so that a doubled argument can be refused instead of silently
 * overwritten. Execution lists documents or reads chunks, while a search call is answered with an
 * error because its result has to come from the caller. Arguments are checked for type when
 * parsed, but their ranges are enforced only when the query is bound.
 */
#include "rag/wiki_tools.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "core/text_util.h"
#include "rag/store.h"

namespace sonvale::wiki_tools {

namespace {

constexpr const char* kNotJson = "respuesta de herramienta no es JSON";
constexpr const char* kInvalid = "unknown tool or invalid arguments";

// Reads the members of one top-level object, refusing anything else. Keys
// repeat as they come: which repeats matter is the tool's business.
class TopLevel : public nlohmann::json_sax<Json> {
 public:
  // Nested objects and arrays appear here as empty placeholders without their contents. That is
  // enough for a repeated key to be noticed and for a wrongly typed argument to fail its type
  // check.
  std::vector<std::pair<std::string, Json>> members;
  bool object_seen = false;

  bool null() override { return scalar(Json(nullptr)); }
  bool boolean(bool v) override { return scalar(Json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(Json(v)); }
  bool string(string_t& v) override { return scalar(Json(v)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      if (object_seen) return false;
      object_seen = true;
    } else if (depth_ == 1) {
      // Recorded before the depth grows, while key_ still holds the name this object belongs to.
      members.emplace_back(key_, Json::object());
    }
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    // Keys inside nested values are ignored, so {"a":{"tool":"x"}} yields the single member "a"
    // and no tool.
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;
    if (depth_ == 1) members.emplace_back(key_, Json::array());
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  // Returning false makes sax_parse report failure through its result instead of throwing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool scalar(Json v) {
    if (depth_ == 0) return false;
    if (depth_ == 1) members.emplace_back(key_, std::move(v));
    return true;
  }
  // 0 outside the object, 1 among its direct members, 2 or more inside a nested value.
  int depth_ = 0;
  std::string key_;
};

// The one value of `key`; an error when it is given twice.
Result<std::optional<Json>> only(const std::vector<std::pair<std::string, Json>>& members, std::string_view key) {
  std::optional<Json> found;
  for (const auto& [k, v] : members) {
    if (k != key) continue;
    if (found) return Error(kInvalid);
    found = v;
  }
  return found;
}

Result<uint64_t> count_arg(const std::optional<Json>& v, uint64_t def) {
  if (!v) return def;
  // An explicit null, a negative number, a string or a fraction such as 4.0 is refused; only an
  // absent key takes the default.
  if (!v->is_number_unsigned()) return Error(kInvalid);
  return v->get<uint64_t>();
}

Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::string_view WikiToolCall::tool() const {
  if (std::holds_alternative<ListDocuments>(call)) return "list_documents";
  if (std::holds_alternative<SearchWiki>(call)) return "search_wiki";
  return "read_document";
}

std::string WikiToolCall::serialize() const {
  Json j = Json::object();
  j["tool"] = tool();
  if (const auto* s = std::get_if<SearchWiki>(&call)) {
    j["query"] = s->query;
  } else if (const auto* r = std::get_if<ReadDocument>(&call)) {
    j["documentId"] = r->document_id;
    j["startChunk"] = r->start_chunk;
    j["count"] = r->count;
  }
  // With the replace handler, invalid UTF-8 in an argument becomes a replacement character; the
  // default handler would throw.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json to_json(const WikiChunk& c) {
  Json j = Json::object();
  j["chunkId"] = c.chunk_id;
  j["documentId"] = c.document_id;
  j["documentName"] = c.document_name;
  j["chunkIndex"] = c.chunk_index;
  j["sourcePath"] = c.source_path;
  j["text"] = c.text;
  return j;
}

Json to_json(const WikiToolStep& s) {
  Json j = Json::object();
  j["tool"] = s.tool;
  j["input"] = s.input;
  j["resultSummary"] = s.result_summary;
  return j;
}

Result<WikiToolCall> parse_tool_call(std::string_view reply) {
  const size_t open = reply.find('{');
  if (open == std::string_view::npos) return Error(kNotJson);
  const size_t close = reply.rfind('}');
  // Catches a reply such as "} {", where the last closing brace is at 0 and the first opening one
  // at 2.
  if (close == std::string_view::npos || close < open) return Error(kNotJson);
  const std::string_view span = reply.substr(open, close - open + 1);
  TopLevel sax;
  bool ok = false;
  try {
    // The final argument demands that the span holds one value and nothing after it. A reply with
    // two objects gives a span covering both, which fails here.
    ok = Json::sax_parse(span.begin(), span.end(), &sax, nlohmann::detail::input_format_t::json, true);
  } catch (...) {
    ok = false;
  }
  if (!ok || !sax.object_seen) return Error(kInvalid);
  auto tool = only(sax.members, "tool");
  // Only the keys a tool uses are looked up, so unknown members are ignored, even when repeated.
  if (!tool || !*tool || !(*tool)->is_string()) return Error(kInvalid);
  const std::string name = (*tool)->get<std::string>();
  WikiToolCall out;
  if (name == "list_documents") {
    out.call = ListDocuments{};
  } else if (name == "search_wiki") {
    auto q = only(sax.members, "query");
    if (!q || !*q || !(*q)->is_string()) return Error(kInvalid);
    out.call = SearchWiki{(*q)->get<std::string>()};
  } else if (name == "read_document") {
    auto id = only(sax.members, "documentId");
    auto start = only(sax.members, "startChunk");
    auto count = only(sax.members, "count");
    if (!id || !start || !count || !*id || !(*id)->is_string()) return Error(kInvalid);
    // Dereferencing start and count relies on the check above having ruled out their errors. Any
    // unsigned count passes at this point, including 0 and 100.
    auto s = count_arg(*start, 0);
    auto n = count_arg(*count, 4);
    if (!s || !n) return Error(kInvalid);
    out.call = ReadDocument{(*id)->get<std::string>(), *s, *n};
  } else {
    return Error(kInvalid);
  }
  return out;
}

Result<WikiToolResult> execute_tool(sql::Connection& c, std::string_view project_id, const WikiToolCall& call) {
  if (std::holds_alternative<ListDocuments>(call.call)) {
    auto docs = rag::list_documents(c, project_id);
    if (!docs) return docs.error();
    return WikiToolResult(std::move(*docs));
  }
  if (std::holds_alternative<SearchWiki>(call.call)) return Error("search requires a prepared query vector");
  const auto& r = std::get<ReadDocument>(call.call);
  // An unknown document, one of another project or one not yet indexed matches no row and gives an
  // empty list, not an error. OFFSET counts rows in chunk order, so start_chunk is a position and
  // equals chunk_index only while the indexes run from 0 without gaps.
  auto st = c.prepare(
      "SELECT c.id, c.document_id, d.name, d.source_path, c.chunk_index, c.text"
      " FROM rag_chunks c JOIN rag_documents d ON d.id = c.document_id"
      " WHERE d.project_id = ?1 AND d.id = ?2 AND d.status = 'indexed'"
      " ORDER BY c.chunk_index ASC LIMIT ?3 OFFSET ?4");
  if (!st) return st.error();
  // A count of 0 reads 1 chunk, 4 reads 4 and 100 reads 8. Clamping before the cast also keeps the
  // limit from turning negative, which SQLite takes as no limit.
  const int64_t limit = static_cast<int64_t>(std::clamp<uint64_t>(r.count, 1, kMaxReadChunks));
  // A start past the int64 range is held at its maximum and finds nothing. A plain cast would make
  // it negative, which SQLite treats as offset 0, returning the beginning of the document.
  const int64_t offset = r.start_chunk > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                             ? std::numeric_limits<int64_t>::max()
                             : static_cast<int64_t>(r.start_chunk);
  SONVALE_TRY(st->bind_all(project_id, r.document_id, limit, offset));
  std::vector<WikiChunk> out;
  for (;;) {
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) break;
    // Column 4 is the integer index and is checked separately. One NULL or mistyped column fails
    // the whole call, dropping the chunks already gathered.
    for (int i : {0, 1, 2, 3, 5})
      if (st->column_type(i) != SQLITE_TEXT) return Error("Invalid column type at index " + std::to_string(i));
    if (st->column_type(4) != SQLITE_INTEGER) return Error("Invalid column type at index 4");
    WikiChunk ch;
    ch.chunk_id = st->column_text(0);
    ch.document_id = st->column_text(1);
    ch.document_name = st->column_text(2);
    ch.source_path = st->column_text(3);
    const int64_t idx = st->column_int64(4);
    ch.chunk_index = idx < 0 ? 0 : static_cast<uint64_t>(idx);
    ch.text = st->column_text(5);
    out.push_back(std::move(ch));
  }
  return WikiToolResult(std::move(out));
}

std::string render_tool_result(const WikiToolResult& result, size_t limit) {
  Json arr = Json::array();
  if (const auto* docs = std::get_if<std::vector<rag::RagDocument>>(&result)) {
    for (const auto& d : *docs) {
      Json j = Json::object();
      j["chunks"] = d.chunk_count;
      j["documentId"] = d.id;
      j["name"] = d.name;
      j["status"] = d.status;
      arr.push_back(std::move(j));
    }
  } else if (const auto* hits = std::get_if<std::vector<rag::RagSearchResult>>(&result)) {
    for (const auto& h : *hits) {
      Json j = Json::object();
      // Absent values are written as null, so every hit carries the same keys.
      j["chunkIndex"] = h.chunk_index ? Json(*h.chunk_index) : Json(nullptr);
      j["documentId"] = nullable(h.document_id);
      j["documentName"] = h.document_name;
      j["score"] = std::isfinite(h.score) ? Json(static_cast<double>(h.score)) : Json(nullptr);
      j["sourcePath"] = nullable(h.source_path);
      j["text"] = h.text;
      arr.push_back(std::move(j));
    }
  } else {
    for (const auto& c : std::get<std::vector<WikiChunk>>(result)) arr.push_back(to_json(c));
  }
  std::string text;
  try {
    // The default dump throws on invalid UTF-8, in which case the result is rendered as an empty
    // string.
    text = arr.dump();
  } catch (...) {
    text.clear();
  }
  // The cut falls on a character count, not on a JSON boundary, so a shortened result may no
  // longer parse.
  return std::string(text::take_chars(text, limit));
}

std::string append_bounded(std::string_view existing, std::string_view addition, size_t limit) {
  size_t have = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(existing.data());
  const int32_t len = static_cast<int32_t>(existing.size());
  // Counts code points, not bytes: "añb" is 4 bytes but 3 characters, which leaves room for 2 more
  // under a limit of 5.
  for (int32_t i = 0; i < len; ++have) U8_FWD_1(p, i, len);
  // Without the comparison, existing text of 12 characters under a limit of 10 would wrap the
  // unsigned subtraction to a huge room.
  const size_t room = have >= limit ? 0 : limit - have;
  std::string out(existing);
  out += text::take_chars(addition, room);
  return out;
}

}  // namespace sonvale::wiki_tools
