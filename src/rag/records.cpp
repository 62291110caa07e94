/*
 * Turns the knowledge base's records into JSON and its listing rows into records. The two row
 * readers go through small typed column helpers that check the stored type before taking the
 * value, so a row is accepted whole or not at all. Column positions are fixed numbers, so the
 * SELECT lists feeding these readers must keep their order.
 */
#include "rag/records.h"

#include "core/time_util.h"

namespace sonvale::rag {

namespace {

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// SQLite would convert a number or NULL to text on request, so the stored type is checked first
// and a mismatch fails, with `out` left untouched.
bool text_at(const sql::Statement& st, int i, std::string& out) {
  if (st.column_type(i) != SQLITE_TEXT) return false;
  out = std::string(st.column_text(i));
  return true;
}

// NULL is a valid value here and clears `out`; an integer or blob still fails the row.
bool opt_text_at(const sql::Statement& st, int i, std::optional<std::string>& out) {
  if (st.column_type(i) == SQLITE_NULL) {
    out.reset();
    return true;
  }
  std::string s;
  if (!text_at(st, i, s)) return false;
  out = std::move(s);
  return true;
}

bool int_at(const sql::Statement& st, int i, int64_t& out) {
  if (st.column_type(i) != SQLITE_INTEGER) return false;
  out = st.column_int64(i);
  return true;
}

}  // namespace

Json to_json(const RagProject& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["color"] = p.color;
  j["prompt"] = p.prompt;
  j["documentCount"] = p.document_count;
  j["chunkCount"] = p.chunk_count;
  j["createdAt"] = p.created_at;
  j["updatedAt"] = p.updated_at;
  return j;
}

Json to_json(const RagDocument& d) {
  Json j = Json::object();
  j["id"] = d.id;
  j["projectId"] = d.project_id;
  j["name"] = d.name;
  j["sourcePath"] = d.source_path;
  j["originalSourcePath"] = opt_text(d.original_source_path);
  j["status"] = d.status;
  j["chunkCount"] = d.chunk_count;
  j["error"] = opt_text(d.error);
  j["contentHash"] = d.content_hash;
  j["createdAt"] = d.created_at;
  j["updatedAt"] = d.updated_at;
  return j;
}

// Absent optional fields leave their key out, whereas a document's JSON carries them as null.
// Tests on the optional, not the number, keep a chunk index of 0 in the output.
Json to_json(const RagSearchResult& r) {
  Json j = Json::object();
  j["chunkId"] = r.chunk_id;
  j["documentName"] = r.document_name;
  if (r.document_id) j["documentId"] = *r.document_id;
  if (r.chunk_index) j["chunkIndex"] = *r.chunk_index;
  if (r.source_path) j["sourcePath"] = *r.source_path;
  j["text"] = r.text;
  j["score"] = json_f32(r.score);
  return j;
}

Json to_json(const RagStatus& s) {
  Json j = Json::object();
  j["projectCount"] = s.project_count;
  j["documentCount"] = s.document_count;
  j["chunkCount"] = s.chunk_count;
  j["embeddingModel"] = kEmbeddingModelId;
  return j;
}

std::string now_rfc3339() { return time_util::now_rfc3339(); }

// The && chain stops at the first column of the wrong type, and the partly filled record is then
// dropped.
std::optional<RagProject> read_project_row(const sql::Statement& st) {
  RagProject p;
  if (text_at(st, 0, p.id) && text_at(st, 1, p.name) && text_at(st, 2, p.color) && text_at(st, 3, p.prompt) &&
      text_at(st, 4, p.created_at) && text_at(st, 5, p.updated_at) && int_at(st, 6, p.document_count) &&
      int_at(st, 7, p.chunk_count))
    return p;
  return std::nullopt;
}

// The chunk count is read from column 10, after the timestamps, although the struct holds it
// earlier.
std::optional<RagDocument> read_document_row(const sql::Statement& st) {
  RagDocument d;
  if (text_at(st, 0, d.id) && text_at(st, 1, d.project_id) && text_at(st, 2, d.name) &&
      text_at(st, 3, d.source_path) && opt_text_at(st, 4, d.original_source_path) && text_at(st, 5, d.status) &&
      opt_text_at(st, 6, d.error) && text_at(st, 7, d.content_hash) && text_at(st, 8, d.created_at) &&
      text_at(st, 9, d.updated_at) && int_at(st, 10, d.chunk_count))
    return d;
  return std::nullopt;
}

}  // namespace sonvale::rag
