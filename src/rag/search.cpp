/*
 * Answers searches from memory: a query is trimmed, embedded and ranked against a cached, decoded
 * form of the project's chunks. On a miss, `rank` loads the rows, builds an entry and stores it
 * only if no `drop` came in between, which a per-project generation number tells. Entries are
 * immutable and shared, so ranking runs without a lock and a dropped entry lives on until its last
 * user is done. Scores and tie order must match `rank_project_candidates`, so a change to the
 * formula or limits there has to be repeated here.
 */
#include "rag/search.h"

#include <algorithm>
#include <cmath>

#include "core/text_util.h"
#include "rag/store.h"

namespace sonvale::rag {

// A chunk's position in `metas` is its identity; blocks refer to it by that index. A chunk without
// a usable vector still has its place there but is in no block, so it cannot be ranked.
struct CachedProject {
  struct Meta {
    RagSearchCandidate chunk;     // without its vector text
    std::vector<uint32_t> terms;  // sorted, unique ids into `dictionary`
  };
  // Candidates with the same vector length, in load order. Their vectors
  // are kept in groups of eight candidates, component by component (the
  // eight values of component j side by side), so that one pass over a group
  // reads memory in order and serves eight candidates at once.
  struct Block {
    size_t dim = 0;
    std::vector<uint32_t> members;  // indexes into `metas`
    std::vector<float> groups;      // [group][component][lane]
  };
  std::vector<Meta> metas;
  std::vector<Block> blocks;
  std::unordered_map<std::string, uint32_t> dictionary;
};

namespace {

constexpr size_t kLanes = 8;
// A compiler vector type whose arithmetic works on eight floats at once, lane by lane.
typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));

}  // namespace

// Works in two passes: the first decodes and sorts chunks into blocks by vector length, the second
// lays out the floats once each block's final size is known.
std::shared_ptr<const CachedProject> build_cached_project(std::vector<RagSearchCandidate> candidates) {
  auto out = std::make_shared<CachedProject>();
  out->metas.reserve(candidates.size());
  std::vector<std::vector<float>> vectors;
  for (auto& c : candidates) {
    CachedProject::Meta m;
    auto vec = parse_embedding(c.embedding_json);
    std::vector<uint32_t> ids;
    for (auto& t : lexical_terms(c.text)) {
      // A new term gets the dictionary's size before insertion as its id, so ids run 0, 1, 2 and
      // so on; a known term keeps the id it has.
      auto [it, inserted] = out->dictionary.try_emplace(std::move(t), static_cast<uint32_t>(out->dictionary.size()));
      ids.push_back(it->second);
    }
    // Sorted ids allow the binary search in `rank_cached`. Repeats can go because overlap only
    // asks whether a term occurs in the chunk.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    m.terms = std::move(ids);
    // The vector is already decoded, so the text is let go before the chunk moves into the entry
    // and is not held twice.
    c.embedding_json = std::string();
    m.chunk = std::move(c);
    const auto index = static_cast<uint32_t>(out->metas.size());
    out->metas.push_back(std::move(m));
    if (!vec || vec->empty()) continue;
    auto block = std::find_if(out->blocks.begin(), out->blocks.end(),
                              [&](const CachedProject::Block& b) { return b.dim == vec->size(); });
    if (block == out->blocks.end()) {
      out->blocks.push_back({vec->size(), {}, {}});
      block = out->blocks.end() - 1;
    }
    // `members` and `vectors` grow together, and the second pass depends on their matching order
    // to pair each vector with its chunk.
    block->members.push_back(index);
    vectors.push_back(std::move(*vec));
  }
  // Lay each block's vectors out in groups of eight.
  for (auto& b : out->blocks) b.groups.assign((b.members.size() + kLanes - 1) / kLanes * kLanes * b.dim, 0.0f);
  // The next free place in each block. Sizes were rounded up to whole groups above: ten members of
  // length 3 take 16 × 3 = 48 floats, and the unused lanes stay zero.
  std::vector<size_t> filled(out->blocks.size(), 0);
  for (auto& v : vectors) {
    size_t bi = 0;
    while (out->blocks[bi].dim != v.size()) ++bi;
    auto& b = out->blocks[bi];
    const size_t i = filled[bi]++;
    // Points at the candidate's lane in its group. For `i` = 9 and length 3 that is 24 + 1 = 25,
    // and its components land at 25, 33 and 41.
    float* group = b.groups.data() + (i / kLanes) * kLanes * b.dim + i % kLanes;
    for (size_t j = 0; j < b.dim; ++j) group[j * kLanes] = v[j];
  }
  return out;
}

std::vector<RagSearchResult> rank_cached(const CachedProject& project, const Vector& query,
                                         std::string_view query_text, size_t requested) {
  const size_t limit = clamp_result_count(requested);
  std::vector<RagSearchResult> top;
  if (query.empty()) return top;
  auto block = std::find_if(project.blocks.begin(), project.blocks.end(),
                            [&](const CachedProject::Block& b) { return b.dim == query.size(); });
  // No chunk has the query's vector length, so nothing can be compared and the result is empty,
  // not an error.
  if (block == project.blocks.end()) return top;

  // Similarities: each candidate's products summed in component order, as
  // the plain ranking does, several candidates at a time.
  std::vector<Lanes> broadcast(block->dim);
  for (size_t j = 0; j < block->dim; ++j) broadcast[j] = Lanes{} + query[j];
  const size_t group_count = block->groups.size() / (kLanes * block->dim);
  std::vector<Lanes> sims(group_count);
  for (size_t g = 0; g < group_count; ++g) {
    const float* group = block->groups.data() + g * kLanes * block->dim;
    Lanes acc{};
    for (size_t j = 0; j < block->dim; ++j) {
      Lanes c;
      // Copied because the float array is not guaranteed to have the alignment that the vector
      // type expects.
      __builtin_memcpy(&c, group + j * kLanes, sizeof c);
      acc += broadcast[j] * c;
    }
    sims[g] = acc;
  }

  // Query terms as dictionary ids; a term the project never uses matches
  // nothing but still counts in the share.
  const auto terms = lexical_terms(query_text);
  // Repeats are kept, so they weigh in the share: for "foo foo bar" against a chunk with only
  // "foo", the overlap is 2/3.
  std::vector<std::optional<uint32_t>> query_ids;
  query_ids.reserve(terms.size());
  for (const auto& t : terms) {
    auto it = project.dictionary.find(t);
    query_ids.push_back(it == project.dictionary.end() ? std::nullopt : std::optional<uint32_t>(it->second));
  }

  top.reserve(limit + 1);
  // Runs over the real members, so the padding lanes of the last group are not read. Members are
  // in load order, which `insert_ranked` preserves among equal scores.
  for (size_t i = 0; i < block->members.size(); ++i) {
    const auto& m = project.metas[block->members[i]];
    const float sim = sims[i / kLanes][i % kLanes];
    float overlap = 0.0f;
    if (!query_ids.empty()) {
      size_t hits = 0;
      for (const auto& q : query_ids)
        if (q && std::binary_search(m.terms.begin(), m.terms.end(), *q)) ++hits;
      overlap = static_cast<float>(hits) / static_cast<float>(query_ids.size());
    }
    const float score = (1.0f - sim) + overlap * -kLexicalWeight;
    if (!std::isfinite(score)) continue;
    if (top.size() >= limit && !(score < top.back().score)) continue;
    insert_ranked(top, result_of(m.chunk, score), limit);
  }
  return top;
}

SearchCache::SearchCache() : table_("rag search cache poisoned") {}
SearchCache::~SearchCache() = default;

// The slot is created if absent and its generation raised even when nothing is cached, since a
// load may be under way. Rankings already running hold their own reference and finish on the old
// entry.
void SearchCache::drop(std::string_view project_id) {
  (void)table_.with([&](std::unordered_map<std::string, Slot>& t) {
    auto& slot = t[std::string(project_id)];
    ++slot.generation;
    slot.entry.reset();
  });
}

Result<std::vector<RagSearchResult>> SearchCache::rank(Db& db, std::string_view project_id, const Vector& query,
                                                       std::string_view query_text, size_t requested) {
  const std::string key(project_id);
  // The generation is read together with the entry, before the database is touched; read later, it
  // could hide a drop that happened during the load.
  auto found = table_.with([&](std::unordered_map<std::string, Slot>& t) {
    auto& slot = t[key];
    return std::make_pair(slot.generation, slot.entry);
  });
  if (!found) return found.error();
  auto [generation, entry] = *found;
  if (!entry) {
    auto candidates = db.with_conn([&](sql::Connection& c) { return load_project_candidates(c, project_id); });
    if (!candidates) return candidates.error();
    entry = build_cached_project(std::move(*candidates));
    (void)table_.with([&](std::unordered_map<std::string, Slot>& t) {
      auto& slot = t[key];
      // If 4 was read and a drop has since made it 5, the entry serves this call but is not
      // stored, and the next search loads afresh. Two searches that miss together both load, and
      // either entry will do.
      if (slot.generation == generation) slot.entry = entry;
    });
  }
  return rank_cached(*entry, query, query_text, requested);
}

Result<std::vector<RagSearchResult>> search(Db& db, RagEngine& engine, SearchCache& cache,
                                            std::string_view project_id, std::string_view query,
                                            std::optional<uint64_t> limit) {
  const std::string_view q = text::trim(query);
  // Returns before the engine is asked to embed anything.
  if (q.empty()) return std::vector<RagSearchResult>{};
  auto vec = engine.embed_query(q);
  if (!vec) return vec.error();
  // An absent limit means the default of five, while an explicit 0 is raised to 1 by the clamp in
  // the ranking.
  return cache.rank(db, project_id, *vec, q, limit.value_or(kDefaultSearchLimit));
}

Result<RagPreview> test_query(Db& db, RagEngine& engine, SearchCache& cache, const ai::prompts::PromptLanguage& lang,
                              std::string_view project_id, std::string_view query) {
  // Looked up first, so an unknown project is an error even for a blank query, and its prompt is
  // at hand for the context.
  auto project = db.with_conn([&](sql::Connection& c) { return get_project(c, project_id); });
  if (!project) return project.error();
  RagPreview out;
  const std::string_view q = text::trim(query);
  if (!q.empty()) {
    auto vec = engine.embed_query(q);
    if (!vec) return vec.error();
    auto hits = cache.rank(db, project_id, *vec, q, kDefaultSearchLimit);
    if (!hits) return hits.error();
    out.hits = std::move(*hits);
  }
  // Also runs for a blank query: the context then holds the project's instructions and the line
  // saying nothing was found, or is empty when there are no instructions.
  out.context = format_rag_context(out.hits, project->prompt, lang);
  return out;
}

}  // namespace sonvale::rag
