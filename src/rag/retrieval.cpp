/*
 * Turns a transcript into a search text, reads a project's chunks from the database, scores them
 * against a query vector and renders the winners as a prompt block. Loading yields raw rows whose
 * vectors are still JSON text; `rank_project_candidates` decodes each one, mixes vector similarity
 * with shared words and keeps a short sorted list through `insert_ranked`. `format_rag_context`
 * then prints from that list, so it relies on the best result coming first. The term splitting,
 * JSON reading, overlap and insertion steps are separate functions because the cached search must
 * give the same scores and order from the same rules.
 */
#include "rag/retrieval.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>

#include "core/text_util.h"
#include "rag/text.h"

namespace sonvale::rag {

namespace {

// Decides what belongs to a term. ICU's decoding macros yield a negative value for ill-formed
// UTF-8, so a broken byte acts as a separator instead of joining two words.
bool is_alnum(UChar32 c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// One of the two marks anywhere in the sentence is enough. Without them the sentence must begin
// with one of the openers, whose trailing space keeps "quedamos" from passing as "que ".
bool is_question(std::string_view sentence) {
  if (sentence.find('?') != std::string_view::npos || sentence.find("\xC2\xBF") != std::string_view::npos) return true;
  const std::string lower = text::to_lower(sentence);
  for (std::string_view start : {"que ", "cual ", "c\xC3\xB3mo ", "como "})
    if (lower.starts_with(start)) return true;
  return false;
}

std::string join_tail(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out;
}

}  // namespace

Json to_json(const RagPreview& p) {
  Json hits = Json::array();
  for (const auto& h : p.hits) hits.push_back(to_json(h));
  Json j = Json::object();
  j["context"] = p.context;
  j["hits"] = std::move(hits);
  return j;
}

// Scans by code point but slices by byte offset: `start` is the byte where the open run began, or
// -1 between runs. "qué es un SDK" gives "qué" and "sdk", since the length test counts characters
// and "es" and "un" have only two.
std::vector<std::string> lexical_terms(std::string_view s) {
  std::vector<std::string> out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0, start = -1;
  size_t chars = 0;
  auto close = [&](int32_t end) {
    if (start >= 0 && chars >= 3) out.push_back(text::to_lower(s.substr(start, end - start)));
    start = -1;
    chars = 0;
  };
  while (i < len) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (is_alnum(c)) {
      if (start < 0) start = at;
      ++chars;
    } else {
      close(at);
    }
  }
  // A run that reaches the end of the text has no separator after it, so it is closed here or the
  // last word would be lost.
  close(len);
  return out;
}

std::string build_rag_query(std::string_view transcript) {
  auto sentences = split_sentences(transcript);
  std::vector<std::string> picked;
  // Walks backwards to find the latest questions and inserts each at the front, so the joined text
  // still reads in transcript order.
  for (auto it = sentences.rbegin(); it != sentences.rend() && picked.size() < 3; ++it)
    if (is_question(*it)) picked.insert(picked.begin(), *it);
  if (!picked.empty()) return join_tail(picked);
  // With five sentences `from` is 2 and the last three are kept; with three or fewer it is 0,
  // which also avoids unsigned wrap-around.
  const size_t from = sentences.size() > 3 ? sentences.size() - 3 : 0;
  return join_tail(std::vector<std::string>(sentences.begin() + static_cast<ptrdiff_t>(from), sentences.end()));
}

std::string build_focused_rag_query(std::string_view transcript, const std::optional<std::string>& focus) {
  if (focus) {
    std::string_view f = text::trim(*focus);
    if (!f.empty()) {
      std::string base = build_rag_query(transcript);
      // Returning the focus alone keeps a dangling line feed out of the text when the transcript
      // has no sentences.
      if (base.empty()) return std::string(f);
      return std::string(f) + "\n" + base;
    }
  }
  return build_rag_query(transcript);
}

// Types are checked before any value is read, because SQLite's column readers convert silently: a
// NULL or a number would otherwise pass as text. The indexes follow `kCandidateColumns`, so a
// change to either must be made in both.
Result<RagSearchCandidate> read_candidate(sql::Statement& st) {
  for (int i : {0, 1, 2, 4, 5, 6})
    if (st.column_type(i) != SQLITE_TEXT) return Error(fmt::format("invalid column type at index {}", i));
  if (st.column_type(3) != SQLITE_INTEGER) return Error("invalid column type at index 3");
  RagSearchCandidate cand;
  cand.chunk_id = st.column_text(0);
  cand.document_name = st.column_text(1);
  cand.document_id = st.column_text(2);
  cand.chunk_index = st.column_int64(3);
  cand.source_path = st.column_text(4);
  cand.text = st.column_text(5);
  cand.embedding_json = st.column_text(6);
  return cand;
}

// The status condition hides documents that are still being indexed or have failed, even if chunk
// rows exist for them. The query has no ORDER BY, and ties in the ranking follow whatever order
// the rows arrive in. One bad row fails the whole load.
Result<std::vector<RagSearchCandidate>> load_project_candidates(sql::Connection& c, std::string_view project_id) {
  auto st = c.prepare(fmt::format("SELECT {} FROM rag_chunks c JOIN rag_documents d ON d.id = c.document_id"
                                  " WHERE c.project_id = ?1 AND d.status = 'indexed'",
                                  kCandidateColumns));
  if (!st) return st.error();
  SONVALE_TRY(st->bind(1, project_id));
  std::vector<RagSearchCandidate> out;
  for (;;) {
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) return out;
    auto cand = read_candidate(*st);
    if (!cand) return cand.error();
    out.push_back(std::move(*cand));
  }
}

std::optional<std::vector<float>> parse_embedding(std::string_view s) {
  auto skip_ws = [&](size_t& i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  size_t i = 0;
  skip_ws(i);
  if (i >= s.size() || s[i] != '[') return std::nullopt;
  ++i;
  std::vector<float> out;
  skip_ws(i);
  // An empty array is valid and gives an empty vector, which differs from none; the ranking skips
  // both.
  if (i < s.size() && s[i] == ']') {
    ++i;
  } else {
    for (;;) {
      skip_ws(i);
      // Checked before `from_chars`, which would also accept words such as "nan" that JSON does
      // not allow. It also rejects a trailing comma: after "[1," the next character must start a
      // number, not be the closing bracket.
      if (i >= s.size() || !(s[i] == '-' || (s[i] >= '0' && s[i] <= '9'))) return std::nullopt;
      double d = 0;
      auto r = std::from_chars(s.data() + i, s.data() + s.size(), d);
      if (r.ec != std::errc()) return std::nullopt;
      i = static_cast<size_t>(r.ptr - s.data());
      out.push_back(static_cast<float>(d));
      skip_ws(i);
      if (i < s.size() && s[i] == ',') {
        ++i;
        continue;
      }
      if (i < s.size() && s[i] == ']') {
        ++i;
        break;
      }
      return std::nullopt;
    }
  }
  skip_ws(i);
  // Anything but white space after the closing bracket makes the whole text invalid, so "[1,2]x"
  // gives none.
  if (i != s.size()) return std::nullopt;
  return out;
}

size_t clamp_result_count(size_t requested) { return std::clamp<size_t>(requested, 1, kMaxResults); }

float lexical_overlap(const std::vector<std::string>& query_terms, const std::vector<std::string>& chunk_terms) {
  // Avoids dividing by zero when the query has no usable term.
  if (query_terms.empty()) return 0.0f;
  size_t hits = 0;
  for (const auto& q : query_terms)
    if (std::find(chunk_terms.begin(), chunk_terms.end(), q) != chunk_terms.end()) ++hits;
  return static_cast<float>(hits) / static_cast<float>(query_terms.size());
}

RagSearchResult result_of(const RagSearchCandidate& c, float score) {
  RagSearchResult r;
  r.chunk_id = c.chunk_id;
  r.document_name = c.document_name;
  r.document_id = c.document_id;
  // A negative stored index leaves the field unset, and the context block then shows "?" in its
  // place.
  if (c.chunk_index >= 0) r.chunk_index = static_cast<uint64_t>(c.chunk_index);
  r.source_path = c.source_path;
  r.text = c.text;
  r.score = score;
  return r;
}

// `upper_bound` lands after equal scores, so earlier arrivals stay ahead. With 0.1, 0.3, 0.3 and a
// limit of 3, a new 0.3 would land at position 3 and is dropped, while 0.2 goes to position 1 and
// pushes the last entry out. Scores must not be NaN, or the search has no valid order to work on.
void insert_ranked(std::vector<RagSearchResult>& top, RagSearchResult r, size_t limit) {
  auto pos = std::upper_bound(top.begin(), top.end(), r.score,
                              [](float s, const RagSearchResult& e) { return s < e.score; });
  if (static_cast<size_t>(pos - top.begin()) >= limit) return;
  top.insert(pos, std::move(r));
  if (top.size() > limit) top.pop_back();
}

std::vector<RagSearchResult> rank_project_candidates(std::vector<RagSearchCandidate> candidates,
                                                     const std::vector<float>& query_vector,
                                                     std::string_view query_text, size_t requested) {
  const size_t limit = clamp_result_count(requested);
  const auto query_terms = lexical_terms(query_text);
  std::vector<RagSearchResult> top;
  // One spare place, because an insertion briefly holds `limit` + 1 entries before the worst is
  // removed.
  top.reserve(limit + 1);
  for (auto& cand : candidates) {
    auto vec = parse_embedding(cand.embedding_json);
    // Vectors of another length cannot be compared with this query; the check also keeps the loop
    // below inside both arrays.
    if (!vec || vec->empty() || vec->size() != query_vector.size()) continue;
    float sim = 0.0f;
    // A plain dot product, which equals the cosine only when both vectors have unit length; no
    // normalising happens here.
    for (size_t i = 0; i < vec->size(); ++i) sim += query_vector[i] * (*vec)[i];
    const float overlap = query_terms.empty() ? 0.0f : lexical_overlap(query_terms, lexical_terms(cand.text));
    // With a similarity of 0.8 and two of four query terms found, the score is 0.2 - 0.5 × 0.25 =
    // 0.075. A full word match lowers it by 0.25 at most, and the result can be negative.
    const float score = (1.0f - sim) + overlap * -kLexicalWeight;
    if (!std::isfinite(score)) continue;
    // Skips copying the chunk's strings for a candidate that cannot enter a full list. An equal
    // score is refused too, as `insert_ranked` would refuse it.
    if (top.size() >= limit && !(score < top.back().score)) continue;
    insert_ranked(top, result_of(cand, score), limit);
  }
  return top;
}

std::string format_rag_context(const std::vector<RagSearchResult>& results, const std::optional<std::string>& prompt,
                               const ai::prompts::PromptLanguage& lang) {
  // A prompt of white space alone counts as no prompt. With neither instructions nor results the
  // block is empty; with instructions only, they are followed by a line saying that nothing was
  // found.
  const std::string_view instructions = prompt ? text::trim(*prompt) : std::string_view();
  if (results.empty() && instructions.empty()) return {};
  std::string out;
  out += lang.english() ? "\n\n## PROJECT RAG CONTEXT\n" : "\n\n## CONTEXTO RAG DEL PROYECTO\n";
  if (!instructions.empty()) {
    out += lang.english() ? "Project instructions: " : "Instrucciones del proyecto: ";
    out += instructions;
    out += '\n';
  }
  if (results.empty()) {
    out += lang.english() ? "(no relevant fragments found)\n" : "(sin fragmentos relevantes encontrados)\n";
    return out;
  }
  out += lang.english()
             ? "Use these fragments only if they provide concrete facts. If they do not contain the answer, do not make "
               "things up.\n"
             : "Usa estos fragmentos solo si aportan datos concretos. Si no contienen la respuesta, no inventes.\n";
  size_t total = 0, written = 0;
  for (const auto& r : results) {
    // Leaving once the budget is reached also keeps the subtraction below from wrapping.
    if (written >= kContextEntries || total >= kContextBudget) break;
    std::string_view kept = r.text;
    const size_t room = kContextBudget - total;
    if (kept.size() > room) kept = text::take_chars(kept, room);
    total += kept.size();
    ++written;
    const std::string index = r.chunk_index ? std::to_string(*r.chunk_index) : std::string("?");
    out += fmt::format("\n{}. [{}#{}] score {:.3f}\n{}\n", written, r.document_name, index, r.score,
                       text::trim(kept));
  }
  return out;
}

}  // namespace sonvale::rag
