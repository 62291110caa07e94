// Fixtures of the knowledge-base tests: a fresh home with the database, a
// tiny embedding model written by python3-onnx, and a small tokenizer.json
// with a precompiled character map built here.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "library/db.h"
#include "rag/engine.h"
#include "support/temp_home.h"

namespace sonvale::rag_test {

namespace fs = std::filesystem;

// A SentencePiece character map (double-array trie and replacements) for
// the given entries, base64-encoded as tokenizer.json carries it.
std::string charsmap_base64(const std::map<std::string, std::string>& entries);

// The fixture's vocabulary: pieces with their scores, ids in order. 0 <s>,
// 1 <pad>, 2 </s>, 3 <unk>.
const std::vector<std::pair<std::string, double>>& fixture_vocab();
int64_t fixture_id(const std::string& piece);

// tokenizer.json: Sequence[Precompiled(Ａ→A, ａ→a, ﬁ→fi, "ab"→"X"),
// Replace(regex " {2,}" → " ")], Metaspace (prepend always, split),
// TemplateProcessing <s> $A </s>, Unigram with unk 3.
Json fixture_tokenizer_json();

struct TinyModel {
  size_t dim = 8;
  bool token_type_ids = false;
  // Residual feed-forward layers after the table (random weights), for a
  // model of the real one's shape in the benchmarks; 0 in the tests.
  size_t layers = 0;
};
// Writes onnx/model.onnx (a Gather over a table whose row r, column d holds
// `table_value(r, d)`, and whose pad row is huge; attention_mask declared but
// unused) and tokenizer.json into `dir`.
void write_tiny_model(const fs::path& dir, const TinyModel& m = {});
float table_value(int64_t row, size_t d);
// Bytes of the two files, for a fake download server.
std::string read_file(const fs::path& p);

// What the tiny model gives for a text: the mean of its ids' rows,
// normalised.
std::vector<float> expected_vector(const std::string& prefixed_text, size_t dim = 8);

// A fresh home with the library database open and the tiny model in the
// embedding cache, so the engine loads it without any download.
class RagTest : public ::testing::Test {
 public:
  void SetUp() override;
  fs::path model_dir() const;
  testing::TempHome home;
  std::shared_ptr<Db> db;
  std::unique_ptr<rag::RagEngine> engine;
};

template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error("unexpected error: " + r.error().text());
  return std::move(r).value();
}
inline void must(const Status& s) {
  if (!s) throw std::runtime_error("unexpected error: " + s.error().text());
}
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<no error>") : r.error().text();
}

}  // namespace sonvale::rag_test
