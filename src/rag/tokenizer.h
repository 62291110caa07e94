// The embedding model's text tokenizer, read from its `tokenizer.json`: a
// Unigram model with the normalizers, pre-tokenizers and post-processors
// that SentencePiece-style models use. Any other component type is a load
// error that names it. Encoding never fails: characters the vocabulary
// cannot spell become the unknown id (a run of them one id).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace sonvale::rag {

class Tokenizer {
 public:
  static constexpr size_t kMaxIds = 512;

  // Reads the tokenizer from its JSON text. A document of another shape,
  // an unknown component or an id outside the vocabulary is an error.
  static Result<std::unique_ptr<Tokenizer>> from_json(std::string_view json);
  static Result<std::unique_ptr<Tokenizer>> load(const std::filesystem::path& path);

  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // The ids of one text with the template's special tokens, at most
  // `kMaxIds` of them (the text's own ids are cut first).
  std::vector<int64_t> encode(std::string_view text) const;
  int64_t pad_id() const;

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The SentencePiece precompiled character map: a double-array trie of byte
// sequences and, after it, their replacements. Longest match wins; text that
// matches nothing is kept as it is.
class CharsMap {
 public:
  // From the decoded blob; an error when its sizes do not fit.
  static Result<CharsMap> parse(std::string_view blob);
  std::string normalize(std::string_view text) const;

 private:
  std::vector<uint32_t> units_;
  std::string normalized_;
};

}  // namespace sonvale::rag
