// The local text-embedding engine: one per process, created empty by the
// start-up and shared with the commands, the folder sync and the copilot.
//
// - The model (tokenizer.json and onnx/model.onnx) is fetched into
//   ~/Sonvale/ModelCache/embeddings/multilingual-e5-small/ the first time a
//   call has texts to embed, then loaded once and kept for the life of the
//   process. A failed fetch or load leaves the slot empty; the next call
//   tries again (one attempt per call, no retries inside it).
// - One lock guards the slot for the whole call (fetch, load, embedding,
//   normalisation), so calls are served one at a time and two first callers
//   load the model once. Callers never hold the database lock while they
//   embed. A fault inside the lock poisons the engine ("rag embedding model
//   poisoned").
// - Every vector that leaves the engine has unit length unless its norm is
//   zero.
// - It also carries the search cache that every writer of a project's
//   chunks reaches through it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.h"
#include "core/result.h"

namespace sonvale::rag {

namespace fs = std::filesystem;

using Vector = std::vector<float>;

inline constexpr std::string_view kQueryPrefix = "query: ";
inline constexpr std::string_view kPassagePrefix = "passage: ";
// How every failure to fetch or load the model begins.
inline constexpr std::string_view kModelLoadFailedPrefix = "could not load the local RAG model (";

class EmbeddingModel;
class SearchCache;
class Tokenizer;

class RagEngine {
 public:
  struct Params {
    size_t batch_size = 32;
    int intra_op_threads = 2;
    // A download that receives nothing for this long fails.
    std::chrono::milliseconds stall_timeout{60000};
  };
  static Params default_params() { return {}; }

  explicit RagEngine(Params params = default_params());
  ~RagEngine();
  RagEngine(const RagEngine&) = delete;
  RagEngine& operator=(const RagEngine&) = delete;

  // One vector per text, in order. An empty list returns at once without
  // touching the model.
  Result<std::vector<Vector>> embed_with_prefix(std::string_view prefix, const std::vector<std::string>& texts);
  // The text as given (callers trim it) with the prefix "query: ".
  Result<Vector> embed_query(std::string_view text);

  // The searches' per-project cache. Whoever writes chunks or document
  // statuses of a project drops its entry there (see rag/search.h).
  SearchCache& search_cache() { return *cache_; }

 private:
  Params params_;
  Guarded<std::unique_ptr<EmbeddingModel>> slot_;
  std::unique_ptr<SearchCache> cache_;
};

// The chunks of a text and their "passage: " vectors, pairwise.
struct PreparedChunks {
  std::vector<std::string> chunks;
  std::vector<Vector> vectors;
};
Result<PreparedChunks> prepare_document_chunks(RagEngine& engine, std::string_view text);

// ~/Sonvale/ModelCache/embeddings (what HF_HOME names), derived from HOME on
// each call; "Cannot find home dir" without one.
Result<fs::path> embeddings_cache_dir();
// The model's own folder inside it.
Result<fs::path> embedding_model_dir();
// Where the model files come from: SONVALE_EMBED_MODEL_BASE when set, else
// the public model hub's folder of the model; read on every call.
std::string embedding_model_base();

// Scales `v` to unit length (sum of squares in f32, index order); a zero or
// non-finite norm leaves it as it is.
void normalize_vector(Vector& v);

// Opens ONNX Runtime (beside the installed program, else the build's copy,
// else the system's) at the first call and keeps it. The model loader calls
// it; so must anything else that uses the runtime's C++ API, which this
// program builds with ORT_API_MANUAL_INIT.
Status ensure_onnx_runtime();

// A loaded model: the tokenizer and the ONNX session, for the engine and
// the benchmarks.
class EmbeddingModel {
 public:
  // Reads `dir`/tokenizer.json and `dir`/onnx/model.onnx. The error is the
  // tokenizer's or the runtime's own text.
  static Result<std::unique_ptr<EmbeddingModel>> load(const fs::path& dir, int intra_op_threads);
  ~EmbeddingModel();
  // Mean-pooled (over the attention mask) vectors of texts already
  // prefixed, in batches of `batch_size`; not normalised.
  Result<std::vector<Vector>> embed(const std::vector<std::string>& texts, size_t batch_size);
  // The same from token ids already made, one batch.
  Result<std::vector<Vector>> embed_ids(const std::vector<std::vector<int64_t>>& ids);
  const Tokenizer& tokenizer() const { return *tokenizer_; }

  struct Session;

 private:
  EmbeddingModel() = default;
  std::unique_ptr<Tokenizer> tokenizer_;
  std::unique_ptr<Session> session_;
};

// Fetches the model files that are missing from `dir` (present ones are
// never fetched again), each through a ".part" file renamed once whole.
// Progress goes to stderr only.
Status fetch_model_files(const fs::path& dir, const std::string& base, std::chrono::milliseconds stall_timeout);

}  // namespace sonvale::rag
