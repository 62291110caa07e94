/*
 * Turns texts into unit-length vectors with a local ONNX model, and downloads the model's files
 * when they are missing. A call enters at `embed_with_prefix`, which takes the slot's lock,
 * fetches and loads the model if the slot is empty, then tokenises, runs the network batch by
 * batch, averages the token rows and normalises the result. The runtime library must be open
 * before an Ort object is created, so `EmbeddingModel::load` begins with `ensure_onnx_runtime`.
 * Exceptions of the runtime are turned into error results inside the model's methods.
 */
#include "rag/engine.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
// ONNX Runtime is opened at the first model load (ensure_onnx_runtime below), not
// linked: the library is large and most runs never embed a text. Every
// file that uses its C++ API defines ORT_API_MANUAL_INIT and calls
// ensure_onnx_runtime first.
#define ORT_API_MANUAL_INIT
#include <onnxruntime_cxx_api.h>

#include <fmt/format.h>

#include "core/environment.h"
#include "core/fs_util.h"
#include "core/http_client.h"
#include "core/program_files.h"
#include "core/text_util.h"
#include "core/unique_fd.h"
#include "rag/records.h"
#include "rag/search.h"
#include "rag/store.h"
#include "rag/text.h"
#include "rag/tokenizer.h"
#include "settings/paths.h"

namespace sonvale::rag {

namespace {

constexpr const char* kDefaultBase = "https://huggingface.co/intfloat/multilingual-e5-small/resolve/main";
constexpr const char* kModelFile = "onnx/model.onnx";
constexpr const char* kTokenizerFile = "tokenizer.json";
// 16 MiB (16,777,216 bytes): the least a download advances between two progress lines.
constexpr uint64_t kProgressStep = 16ull << 20;

// Removes a partial download unless it was renamed into place.
struct PartFile {
  fs::path path;
  // Set once the rename has succeeded; any return before that deletes the ".part" file.
  bool keep = false;
  ~PartFile() {
    if (!keep) ::unlink(path.c_str());
  }
};

// Dividing by 1000.0 keeps fractions of a second: 1500 ms reads as 1.5 s.
std::string stall_text(const std::string& url, std::chrono::milliseconds stall) {
  return fmt::format("{}: no data for {} s", url, stall.count() / 1000.0);
}

// Streams one URL into a ".part" file beside `dest`, syncs it and renames it. `dest` itself is not
// touched before the rename, so a failure at an earlier step leaves it as it was.
Status fetch_one(const fs::path& dest, const std::string& url, std::chrono::milliseconds stall) {
  using Clock = std::chrono::steady_clock;
  // Held as raw clock ticks, from which the callback below rebuilds the time point. It starts at
  // the present, so waiting for the connection and the headers counts as idle time too.
  std::atomic<Clock::rep> last_data{Clock::now().time_since_epoch().count()};
  bool stalled = false;
  http::Request req;
  req.url = url;
  req.redirects = http::follow_redirects();
  // The callback returns true once nothing has arrived for longer than `stall`; `stalled` records
  // that, so `failed` can tell this stop from a network error.
  http::Transfer t(std::move(req), [&] {
    const auto idle = Clock::now() - Clock::time_point(Clock::duration(last_data.load()));
    if (idle > stall) stalled = true;
    return stalled;
  });
  const std::string shown = http::redact_url(url);
  auto failed = [&]() -> Error {
    // Tested first, because a transfer stopped by the callback may also report a failure of its
    // own, which would hide the real reason.
    if (stalled) return Error(stall_text(shown, stall));
    if (t.failure() && t.failure()->host_unreachable)
      std::cerr << "[rag] offline? " << dest.filename().string() << " can be placed by hand in "
                << text::path_text(dest.parent_path()) << "\n";
    return Error(shown + ": " + (t.failure() ? t.failure()->message : std::string("no response")));
  };
  if (!t.start()) return failed();
  // Checked before a folder or file is created, so the body of an error page never ends up as a
  // model file.
  if (t.status() < 200 || t.status() > 299) return Error(shown + ": HTTP " + http::status_text(t.status()));
  // 0 means the length is unknown: the progress lines then omit the total and the size check after
  // the loop is skipped.
  uint64_t total = 0;
  if (auto cl = t.header("content-length")) total = std::strtoull(cl->c_str(), nullptr, 10);

  SONVALE_TRY(paths::create_dirs(dest.parent_path()));
  // The suffix goes after the whole name (model.onnx.part), in the same folder, so the rename
  // stays within one directory. Declared before `fd`, it is destroyed after it: on an error return
  // the file is closed first, then unlinked.
  PartFile part{fs::path(dest.native() + ".part")};
  // O_TRUNC drops what an interrupted run may have left; a download starts again from the first
  // byte.
  UniqueFd fd(::open(part.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return Error(fs_util::errno_text(errno));
  uint64_t got = 0, reported = 0;
  std::string piece;
  while (t.next_chunk(piece)) {
    // Each piece restarts the idle clock, so the limit bounds the silence between pieces and not
    // the length of the whole download.
    last_data = Clock::now().time_since_epoch().count();
    SONVALE_TRY(fs_util::write_all(fd.get(), piece));
    got += piece.size();
    if (got - reported >= kProgressStep) {
      // Set to the bytes received, not moved on by one step: after a line at 17 MiB the next one
      // comes at 33 MiB or later.
      reported = got;
      std::cerr << "[rag] " << dest.filename().string() << ": " << (got >> 20) << " MiB"
                << (total ? " of " + std::to_string(total >> 20) + " MiB" : std::string()) << "\n";
    }
  }
  // The loop also ends when the transfer breaks off, so this has to be asked before the file
  // counts as whole.
  if (t.failure()) return failed();
  if (total != 0 && got != total) return Error(shown + ": the body ended after " + std::to_string(got) + " bytes");
  // The data is synced before the rename, so that a crash does not leave the final name on
  // unwritten content. `release` hands the descriptor over, so it is not closed a second time, and
  // the result of close is checked because a write error can surface there.
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) return Error(fs_util::errno_text(errno));
  if (::rename(part.path.c_str(), dest.c_str()) != 0) return Error(fs_util::errno_text(errno));
  part.keep = true;
  std::cerr << "[rag] " << dest.filename().string() << ": done (" << got << " bytes)\n";
  return {};
}

}  // namespace

Result<fs::path> embeddings_cache_dir() {
  auto home = paths::home_dir();
  if (!home) return Error("Cannot find home dir");
  return *home / "Sonvale" / "ModelCache" / "embeddings";
}

Result<fs::path> embedding_model_dir() {
  auto base = embeddings_cache_dir();
  if (!base) return base.error();
  return *base / "multilingual-e5-small";
}

std::string embedding_model_base() {
  const char* v = environment::get("SONVALE_EMBED_MODEL_BASE");
  // An empty variable counts as unset. Trailing slashes are then cut because `fetch_model_files`
  // adds its own: a base ending in "main//" ends in "main", and the file is asked for as
  // "main/tokenizer.json".
  std::string base = (v != nullptr && *v != '\0') ? std::string(v) : std::string(kDefaultBase);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

Status fetch_model_files(const fs::path& dir, const std::string& base, std::chrono::milliseconds stall_timeout) {
  for (const char* name : {kTokenizerFile, kModelFile}) {
    // `name` may hold a subfolder (onnx/model.onnx), which `fetch_one` creates from the parent of
    // `dest`.
    const fs::path dest = dir / name;
    std::error_code ec;
    // Being a regular file is the whole test, which is why `fetch_one` must not put a partial file
    // under the final name. With `ec` the check does not throw; a path that cannot be examined
    // counts as missing.
    if (fs::is_regular_file(dest, ec)) continue;
    std::cerr << "[rag] downloading " << name << " of the embedding model\n";
    SONVALE_TRY(fetch_one(dest, base + "/" + name, stall_timeout));
  }
  return {};
}

// For example (3, 4) has the sum 25 and the norm 5, and becomes (0.6, 0.8).
void normalize_vector(Vector& v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  // Written as a negated comparison so that a NaN sum returns here as well; `sum <= 0` would be
  // false for NaN and let it through to the division.
  if (!(sum > 0.0f)) return;
  const float norm = std::sqrt(sum);
  for (float& x : v) x /= norm;
}

// ---- the runtime ----

namespace {

constexpr const char* kOnnxRuntimeFile = "libonnxruntime.so.1";

// Finds the library, looks up its one C entry point and asks it for the function table of the
// version this program was built against. The handle is not closed here, since the returned table
// points into the library.
Result<const OrtApi*> open_onnx_runtime() {
  // Beside the installed program first, then the build's own copy, then the
  // system's library search.
  std::vector<std::string> more;
#ifdef SONVALE_ONNXRUNTIME_LIBRARY
  more.push_back(SONVALE_ONNXRUNTIME_LIBRARY);
#endif
  more.push_back(kOnnxRuntimeFile);
  auto lib = paths::open_program_library(paths::program_library_candidates(kOnnxRuntimeFile, std::move(more)));
  if (lib.handle == nullptr) return Error("ONNX Runtime could not be loaded: " + lib.failure);
  using GetApiBase = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(::dlsym(lib.handle, "OrtGetApiBase"));
  const OrtApiBase* base = get_base != nullptr ? get_base() : nullptr;
  // `GetApi` gives null when the library is too old for the version asked, which becomes the error
  // below.
  const OrtApi* api = base != nullptr ? base->GetApi(ORT_API_VERSION) : nullptr;
  if (api == nullptr)
    return Error(lib.path + " does not serve ONNX Runtime API version " + std::to_string(ORT_API_VERSION));
  return api;
}

}  // namespace

Status ensure_onnx_runtime() {
  // Opened once and kept, as a linked library would be; a failure is kept
  // too, since nothing that could change it happens while the program runs.
  static const Result<const OrtApi*> api = [] {
    // A function-local static is initialised once even if several threads arrive together; the
    // others wait until it is done.
    auto r = open_onnx_runtime();
    // With ORT_API_MANUAL_INIT the C++ wrappers have no function table until this call; using an
    // Ort object earlier would go through a null pointer.
    if (r) Ort::InitApi(*r);
    return r;
  }();
  if (!api) return api.error();
  return {};
}

// ---- the model ----

struct EmbeddingModel::Session {
  // Declared before `session`, so it is destroyed after the session that was created from it.
  Ort::Env env{ORT_LOGGING_LEVEL_ERROR, "sonvale-rag"};
  std::unique_ptr<Ort::Session> session;
  // In the order in which `embed_ids` pushes its tensors; the runtime pairs names and values by
  // position.
  std::vector<std::string> input_names;
  bool token_type_ids = false;
  std::string output_name;
};

// Defined here because the header knows `Session` and `Tokenizer` by declaration alone, and a
// unique_ptr needs the full type to delete it.
EmbeddingModel::~EmbeddingModel() = default;

// Checks the model's inputs and first output once, at load, so that a model of another kind is
// refused before a text is embedded.
Result<std::unique_ptr<EmbeddingModel>> EmbeddingModel::load(const fs::path& dir, int intra_op_threads) {
  SONVALE_TRY(ensure_onnx_runtime());
  auto tok = Tokenizer::load(dir / kTokenizerFile);
  if (!tok) return tok.error();
  // The constructor is private, so make_unique cannot call it.
  std::unique_ptr<EmbeddingModel> m(new EmbeddingModel());
  m->tokenizer_ = std::move(*tok);
  try {
    auto s = std::make_unique<Session>();
    Ort::SessionOptions opts;
    opts.SetIntraOpNumThreads(intra_op_threads);
    const std::string model_path = (dir / kModelFile).string();
    s->session = std::make_unique<Ort::Session>(s->env, model_path.c_str(), opts);
    Ort::AllocatorWithDefaultOptions alloc;
    bool has_ids = false, has_mask = false;
    for (size_t i = 0; i < s->session->GetInputCount(); ++i) {
      // The returned pointer owns the name and frees it at the end of the statement, hence the
      // copy into a string.
      std::string name = s->session->GetInputNameAllocated(i, alloc).get();
      if (name == "input_ids") has_ids = true;
      else if (name == "attention_mask") has_mask = true;
      else if (name == "token_type_ids") s->token_type_ids = true;
      else return Error("the model has an unexpected input " + name);
    }
    if (!has_ids || !has_mask) return Error("the model lacks input_ids or attention_mask");
    if (s->session->GetOutputCount() == 0) return Error("the model has no output");
    s->output_name = s->session->GetOutputNameAllocated(0, alloc).get();
    auto out_info = s->session->GetOutputTypeInfo(0);
    // Type and rank are checked here; the actual sizes can depend on the input, so `embed_ids`
    // checks them after each run.
    if (out_info.GetONNXType() != ONNX_TYPE_TENSOR ||
        out_info.GetTensorTypeAndShapeInfo().GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
        out_info.GetTensorTypeAndShapeInfo().GetDimensionsCount() != 3)
      return Error("the model's first output is not a float tensor of rank 3");
    s->input_names = {"input_ids", "attention_mask"};
    if (s->token_type_ids) s->input_names.push_back("token_type_ids");
    m->session_ = std::move(s);
  } catch (const Ort::Exception& e) {
    return Error(e.what());
  }
  return m;
}

// Pads the id lists to the longest one, runs them together and averages the token rows of each
// text. The lists {5, 6, 7} and {8} give seq 3, the input 5 6 7 8 pad pad and the mask 1 1 1 1 0
// 0.
Result<std::vector<Vector>> EmbeddingModel::embed_ids(const std::vector<std::vector<int64_t>>& ids) {
  const size_t batch = ids.size();
  size_t seq = 0;
  for (const auto& v : ids) seq = std::max(seq, v.size());
  if (batch == 0) return std::vector<Vector>{};
  // If all lists are empty, one column of padding avoids a tensor with a zero dimension; its mask
  // is 0, so the vectors stay all zeros.
  if (seq == 0) seq = 1;
  std::vector<int64_t> input(batch * seq, tokenizer_->pad_id()), mask(batch * seq, 0), types;
  for (size_t b = 0; b < batch; ++b)
    for (size_t k = 0; k < ids[b].size(); ++k) {
      input[b * seq + k] = ids[b][k];
      mask[b * seq + k] = 1;
    }
  try {
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const int64_t shape[2] = {static_cast<int64_t>(batch), static_cast<int64_t>(seq)};
    std::vector<Ort::Value> inputs;
    // The tensor uses the vector's memory without copying it, so `input`, `mask` and `types` must
    // neither be resized nor destroyed before `Run` returns.
    inputs.push_back(Ort::Value::CreateTensor<int64_t>(mem, input.data(), input.size(), shape, 2));
    inputs.push_back(Ort::Value::CreateTensor<int64_t>(mem, mask.data(), mask.size(), shape, 2));
    if (session_->token_type_ids) {
      // All zeros: each text is a single segment.
      types.assign(batch * seq, 0);
      inputs.push_back(Ort::Value::CreateTensor<int64_t>(mem, types.data(), types.size(), shape, 2));
    }
    std::vector<const char*> in_names;
    for (const auto& n : session_->input_names) in_names.push_back(n.c_str());
    const char* out_name = session_->output_name.c_str();
    auto outputs = session_->session->Run(Ort::RunOptions{nullptr}, in_names.data(), inputs.data(), inputs.size(),
                                          &out_name, 1);
    if (outputs.empty() || !outputs[0].IsTensor()) return Error("the model's output is not a tensor");
    auto info = outputs[0].GetTensorTypeAndShapeInfo();
    auto dims = info.GetShape();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
      return Error("the model's output is not a float tensor");
    // The offsets below are computed from these sizes; another shape would make the pooling read
    // the wrong rows or past the buffer.
    if (dims.size() != 3 || dims[0] != static_cast<int64_t>(batch) || dims[1] != static_cast<int64_t>(seq) ||
        dims[2] <= 0)
      return Error("the model's output is not of shape [batch, tokens, dimension]");
    const size_t dim = static_cast<size_t>(dims[2]);
    // Points into `outputs[0]` and is valid as long as that lives.
    const float* data = outputs[0].GetTensorData<float>();
    std::vector<Vector> out(batch, Vector(dim, 0.0f));
    for (size_t b = 0; b < batch; ++b) {
      float count = 0.0f;
      for (size_t k = 0; k < seq; ++k) {
        // Padding is left out, so a text's mean does not take in the filler added for a longer
        // neighbour.
        if (mask[b * seq + k] == 0) continue;
        count += 1.0f;
        // With seq 3 and dim 4, token 2 of text 1 starts at (1 * 3 + 2) * 4 = 20.
        const float* row = data + (b * seq + k) * dim;
        for (size_t d = 0; d < dim; ++d) out[b][d] += row[d];
      }
      // A text without tokens keeps its zero vector; dividing by 0 would make it NaN.
      if (count > 0.0f)
        for (float& x : out[b]) x /= count;
    }
    return out;
  } catch (const Ort::Exception& e) {
    return Error(e.what());
  }
}

// 70 texts with a batch size of 32 run as 32, 32 and 6, each batch padded to its own longest text.
// `batch_size` must be at least 1, as it is the loop's step. An error in one batch discards the
// vectors of the earlier ones.
Result<std::vector<Vector>> EmbeddingModel::embed(const std::vector<std::string>& texts, size_t batch_size) {
  std::vector<Vector> out;
  out.reserve(texts.size());
  for (size_t start = 0; start < texts.size(); start += batch_size) {
    const size_t end = std::min(texts.size(), start + batch_size);
    std::vector<std::vector<int64_t>> ids;
    ids.reserve(end - start);
    for (size_t i = start; i < end; ++i) ids.push_back(tokenizer_->encode(texts[i]));
    auto vecs = embed_ids(ids);
    if (!vecs) return vecs.error();
    for (auto& v : *vecs) out.push_back(std::move(v));
  }
  return out;
}

// ---- the engine ----

RagEngine::RagEngine(Params params)
    : params_(params), slot_("rag embedding model poisoned"), cache_(std::make_unique<SearchCache>()) {}
// Defined here, where `SearchCache` is a complete type and can be deleted.
RagEngine::~RagEngine() = default;

Result<std::vector<Vector>> RagEngine::embed_with_prefix(std::string_view prefix,
                                                         const std::vector<std::string>& texts) {
  if (texts.empty()) return std::vector<Vector>{};
  std::vector<std::string> inputs;
  inputs.reserve(texts.size());
  // The prefix is joined as it stands, with its own trailing space: "query: " and "tides" give
  // "query: tides".
  for (const auto& t : texts) inputs.push_back(std::string(prefix) + t);
  return slot_.with([&](std::unique_ptr<EmbeddingModel>& model) -> Result<std::vector<Vector>> {
    if (!model) {
      auto dir = embedding_model_dir();
      if (!dir) return dir.error();
      SONVALE_TRY(paths::create_dirs(*dir));
      // Fetching and loading share one lambda so that a failure of either gets the same opening
      // text below.
      auto load = [&]() -> Result<std::unique_ptr<EmbeddingModel>> {
        SONVALE_TRY(fetch_model_files(*dir, embedding_model_base(), params_.stall_timeout));
        return EmbeddingModel::load(*dir, params_.intra_op_threads);
      }();
      if (!load)
        return Error(std::string(kModelLoadFailedPrefix) + kEmbeddingModelId +
                     "): " + load.error().text());
      // Reached on success alone, so after an error the slot is still empty and the next call
      // starts over.
      model = std::move(*load);
    }
    auto vecs = model->embed(inputs, params_.batch_size);
    if (!vecs) return vecs.error();
    // With unit length, the dot product of two vectors is their cosine similarity.
    for (auto& v : *vecs) normalize_vector(v);
    return vecs;
  });
}

Result<Vector> RagEngine::embed_query(std::string_view text) {
  auto vecs = embed_with_prefix(kQueryPrefix, {std::string(text)});
  if (!vecs) return vecs.error();
  if (vecs->empty()) return Error("embedding model returned no query vector");
  return std::move(vecs->front());
}

// `vectors[i]` belongs to `chunks[i]`, as the engine keeps the order. A text that yields no chunks
// returns two empty lists without loading the model.
Result<PreparedChunks> prepare_document_chunks(RagEngine& engine, std::string_view text) {
  PreparedChunks out;
  out.chunks = chunk_text(text);
  auto vecs = engine.embed_with_prefix(kPassagePrefix, out.chunks);
  if (!vecs) return vecs.error();
  out.vectors = std::move(*vecs);
  return out;
}

}  // namespace sonvale::rag
