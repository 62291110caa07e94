/*
 * Ties wiki pages found by navigation to indexed documents and turns matching chunks into labelled
 * evidence text. Pages and documents are matched by canonical path, and only inside both the
 * linked folder and the wiki around it. `build_linked_quillnest_evidence` starts from search hits
 * that already exist, while `build_quillnest_semantic_supplement` looks for further documents with
 * the later find queries, and `append_semantic_evidence` adds such hits to an existing context.
 * The limits on pages, fragments and characters are applied as the lists are built, so the order
 * of the input decides what is kept.
 */
#include "ai/copilot/quillnest_evidence.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

#include "ai/wiki/wiki_paths.h"
#include "core/text_util.h"

namespace sonvale::ai::coach {

namespace {

using wiki_navigator::path_within;

// Resolves symbolic links and dots, so two spellings of one file compare equal. It needs the path
// to exist; a missing or unreadable one gives no value instead of an exception.
std::optional<fs::path> real_location(const fs::path& p) {
  std::error_code ec;
  auto out = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return out;
}

// The error code overload makes a failed lookup count as "no" instead of throwing, as in `is_dir`
// below.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

struct LocatedWiki {
  fs::path linked;  // canonical
  fs::path wiki;    // canonical
};

// The nearest project root above the linked folder (no launcher needed here)
// and its wiki, when the folder lies inside that wiki.
std::optional<LocatedWiki> locate_wiki(const fs::path& linked_folder) {
  auto linked = real_location(linked_folder);
  if (!linked) return std::nullopt;
  // The walk starts at the canonical folder, so its parents are the real ones and not those of a
  // link pointing to it.
  fs::path dir = *linked;
  for (;;) {
    if (is_file(dir / ".quillnest.json") && is_dir(dir / "wiki")) break;
    fs::path parent = dir.parent_path();
    // A root directory is its own parent, which is how the walk upward ends when no project is
    // found.
    if (parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
  auto wiki = real_location(dir / "wiki");
  // A linked folder that lies in the project but outside its wiki is refused, so both returned
  // paths are canonical and the first lies within the second.
  if (!wiki || !path_within(*linked, *wiki)) return std::nullopt;
  return LocatedWiki{std::move(*linked), std::move(*wiki)};
}

// Non-empty, relative, and plain names only: a leading "./", a ".." or a
// root refuses it; repeated separators and inner "." are ignored.
bool plain_relative(std::string_view path) {
  // This checks the text alone. Links are dealt with later, when the caller resolves the path and
  // tests it against the wiki.
  if (path.empty() || path.front() == '/') return false;
  bool first = true;
  bool any = false;
  size_t i = 0;
  // The bound includes `path.size()` so that an empty part after a trailing "/" is visited too.
  // "domains//a.md" passes, as the empty part is skipped, whereas "./a.md" and "domains/../a.md"
  // are refused.
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    if (part == "..") return false;
    if (part == "." && first) return false;
    if (!part.empty() && part != ".") any = true;
    first = false;
    i = end + 1;
  }
  return any;
}

// Gives a page one spelling with "/" as separator. Lookups in a `PageDocumentMap` must use this
// key, since the map is filled with it.
std::string page_key(std::string_view path) {
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

// The bracketed label, such as [domains/sales.md#3], is what an answer can cite, so
// `document_name` should hold the page path by the time this is called. A missing chunk index
// prints as 0.
std::string fragment_block(std::string_view heading, const rag::RagSearchResult& hit) {
  return fmt::format("\n## {} [{}#{}]\n{}\n", heading, hit.document_name, hit.chunk_index.value_or(0),
                     text::take_chars(hit.text, kFragmentChars));
}

// The test subtracts from the maximum instead of adding first, because the sum itself could
// already have wrapped around.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t ms_since(std::chrono::steady_clock::time_point t0) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

}  // namespace

// Counts code points, so limits given in characters treat "é" as one although it takes two bytes.
size_t char_count(std::string_view s) {
  size_t n = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t len = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < len; ++n) U8_FWD_1(p, i, len);
  return n;
}

// Asks for more than `locate_wiki` does: the launch script has to be there as well, but the folder
// may lie outside the wiki. A level that lacks one of the three markers is passed over and the
// walk goes on above it.
bool has_quillnest_markers(const fs::path& folder) {
  auto dir = real_location(folder);
  if (!dir) return false;
  for (fs::path d = *dir;;) {
    if (is_file(d / ".quillnest.json") && is_dir(d / "wiki") &&
        is_file(d / "scripts" / "quillnest" / "launch-plugin.mjs"))
      return true;
    fs::path parent = d.parent_path();
    if (parent == d) return false;
    d = std::move(parent);
  }
}

PageDocumentMap linked_quillnest_document_ids(const wiki_navigator::WikiNavigation& navigation,
                                              const std::vector<rag::RagDocument>& documents,
                                              std::string_view project_id, const fs::path& linked_folder) {
  // The map stays partial by design: a page that cannot be resolved, or has no indexed document in
  // this project, is left out. No wiki around the linked folder means an empty map.
  PageDocumentMap out;
  auto located = locate_wiki(linked_folder);
  if (!located) return out;
  // Each document's real location, found once per call and only when asked.
  std::vector<std::optional<std::optional<fs::path>>> doc_paths(documents.size());
  // The outer optional says whether the path has been looked up, the inner one whether it was
  // found. Failed lookups are thus remembered too, and no document is resolved twice for different
  // pages.
  auto doc_path = [&](size_t i) -> const std::optional<fs::path>& {
    if (!doc_paths[i]) {
      const auto& d = documents[i];
      doc_paths[i] = d.original_source_path ? real_location(*d.original_source_path) : std::nullopt;
    }
    return *doc_paths[i];
  };
  for (const auto& page : navigation.pages) {
    if (!plain_relative(page.path)) continue;
    auto real = real_location(located->wiki / page.path);
    // Tested on the resolved path, because a link inside the wiki may point out of it even when
    // the page's text passed `plain_relative`.
    if (!real || !path_within(*real, located->wiki) || !path_within(*real, located->linked)) continue;
    for (size_t i = 0; i < documents.size(); ++i) {
      const auto& d = documents[i];
      // Comes before `doc_path` so that documents of other projects, or not yet indexed, cost no
      // file system access.
      if (d.project_id != project_id || d.status != "indexed") continue;
      const auto& p = doc_path(i);
      if (p && *p == *real) {
        out[page_key(page.path)] = d.id;
        // The first matching document wins when several share one source file.
        break;
      }
    }
  }
  return out;
}

// Reads chunks document by document in the order of the ids; the query sets no order for the rows
// within a document. Both the chunk and its document must belong to the project. The first error
// ends the call and the candidates read so far are dropped.
Result<std::vector<rag::RagSearchCandidate>> load_selected_candidates(sql::Connection& c, std::string_view project_id,
                                                                      const std::vector<std::string>& document_ids) {
  auto st = c.prepare(fmt::format("SELECT {} FROM rag_chunks c JOIN rag_documents d ON d.id = c.document_id "
                                  "WHERE c.project_id = ?1 AND d.project_id = ?1 AND d.status = 'indexed' "
                                  "AND c.document_id = ?2",
                                  rag::kCandidateColumns));
  if (!st) return st.error();
  std::vector<rag::RagSearchCandidate> out;
  // The limit covers positions in the list, so a repeated id uses up a place even though it is
  // read only once.
  const size_t n = std::min(document_ids.size(), kSelectedDocuments);
  for (size_t k = 0; k < n; ++k) {
    const auto& id = document_ids[k];
    if (std::find(document_ids.begin(), document_ids.begin() + static_cast<ptrdiff_t>(k), id) !=
        document_ids.begin() + static_cast<ptrdiff_t>(k))
      continue;
    // One prepared statement serves all documents, so it has to be reset before new values are
    // bound.
    SONVALE_TRY(st->reset());
    SONVALE_TRY(st->bind_all(project_id, id));
    for (;;) {
      auto row = st->step();
      if (!row) return row.error();
      if (!*row) break;
      auto cand = rag::read_candidate(*st);
      if (!cand) return cand.error();
      out.push_back(std::move(*cand));
    }
  }
  return out;
}

// Narrows in three steps: pages with a document, then hits of those documents, then only the pages
// that got a hit. It returns nothing when either of the first two steps leaves nothing, so a
// result has at least one page and one fragment.
std::optional<LinkedQuillnestEvidence> build_linked_quillnest_evidence(
    const wiki_navigator::WikiNavigation& navigation, const std::vector<rag::RagSearchResult>& hits,
    const std::vector<rag::RagDocument>& documents, std::string_view project_id, const fs::path& linked_folder) {
  const PageDocumentMap ids = linked_quillnest_document_ids(navigation, documents, project_id, linked_folder);

  struct Selected {
    // Points into `navigation.pages`, which outlives this local list.
    const wiki_navigator::WikiPageEvidence* page;
    std::string key;
    std::string document_id;
  };
  std::vector<Selected> selected;
  for (const auto& page : navigation.pages) {
    if (selected.size() >= kEvidencePages) break;
    std::string key = page_key(page.path);
    auto it = ids.find(key);
    if (it == ids.end()) continue;
    if (std::any_of(selected.begin(), selected.end(), [&](const Selected& s) { return s.key == key; })) continue;
    selected.push_back({&page, std::move(key), it->second});
  }
  if (selected.empty()) return std::nullopt;

  std::vector<rag::RagSearchResult> fragments;
  // Earlier pages take their fragments first, so once the total is reached, later pages may get
  // none. Within a page the hits keep the order in which they came.
  for (const auto& s : selected) {
    if (fragments.size() >= kEvidenceFragments) break;
    size_t taken = 0;
    for (const auto& h : hits) {
      if (taken >= kFragmentsPerPage || fragments.size() >= kEvidenceFragments) break;
      // Without a chunk index the label would show #0 and point to the wrong chunk.
      if (h.document_id != s.document_id || !h.chunk_index) continue;
      rag::RagSearchResult copy = h;
      // The page path replaces the document's own name, so the label in the evidence matches the
      // page listed above it.
      copy.document_name = s.key;
      fragments.push_back(std::move(copy));
      ++taken;
    }
  }
  if (fragments.empty()) return std::nullopt;

  LinkedQuillnestEvidence out;
  std::vector<const Selected*> kept;
  for (const auto& s : selected) {
    // Pages without a fragment are dropped, so no page is named as selected without text to
    // support it.
    if (std::any_of(fragments.begin(), fragments.end(), [&](const rag::RagSearchResult& f) {
          return f.document_id == s.document_id;
        }))
      kept.push_back(&s);
  }
  for (const auto* s : kept) {
    out.evidence = wiki_tools::append_bounded(
        out.evidence, fmt::format("\n## Documentos Quillnest seleccionados\n- {}\n", s->key), kEvidenceChars);
    out.pages.push_back(*s->page);
  }
  for (const auto& f : fragments)
    out.evidence = wiki_tools::append_bounded(out.evidence, fragment_block("Fragmento RAG", f), kEvidenceChars);
  for (const auto& step : navigation.tool_steps)
    out.steps.push_back(
        {step.tool, step.input, fmt::format("{} results, {} ms", step.result_count, step.elapsed_ms)});
  out.hits = std::move(fragments);
  return out;
}

std::string linked_evidence_context(std::string_view instructions, std::string_view evidence, bool english) {
  const std::string_view trimmed = text::trim(instructions);
  const std::string heading =
      english ? fmt::format("## PROJECT RAG CONTEXT\nProject instructions: {}\n"
                            "Use only the evidence provided and cite its exact labels.\n",
                            trimmed)
              : fmt::format("## CONTEXTO RAG DEL PROYECTO\nInstrucciones del proyecto: {}\n"
                            "Usa solo la evidencia proporcionada y cita sus etiquetas exactas.\n",
                            trimmed);
  return wiki_tools::append_bounded(heading, evidence, kEvidenceChars);
}

std::vector<std::string> next_wiki_find_queries(const std::vector<wiki_navigator::WikiToolStep>& steps) {
  std::vector<std::string> out;
  size_t finds = 0;
  for (const auto& s : steps) {
    if (s.tool != "wiki_find") continue;
    // The first find carries the whole meeting text, which the pages
    // already answer; the later ones are the focused questions.
    if (finds++ == 0) continue;
    // `finds` already counts the current step. If the limit were 2, the second and third finds
    // would be read and the fourth would end the loop. A blank query uses up one of the places.
    if (finds > 1 + kSupplementQueries) break;
    const std::string_view q = text::trim(s.input);
    if (!q.empty()) out.emplace_back(q);
  }
  return out;
}

std::string semantic_query_focus(std::string_view text) {
  // Words split at runs of Unicode white space.
  std::vector<std::string_view> words;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t len = static_cast<int32_t>(text.size());
  int32_t start = -1;
  for (int32_t i = 0; i < len;) {
    const int32_t at = i;
    UChar32 cp = 0;
    U8_NEXT(p, i, len, cp);
    // An ill-formed byte gives a negative value and is kept as part of the word around it.
    const bool space = cp >= 0 && u_isUWhiteSpace(cp);
    if (space && start >= 0) {
      words.push_back(text.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)));
      start = -1;
    } else if (!space && start < 0) {
      start = at;
    }
  }
  if (start >= 0) words.push_back(text.substr(static_cast<size_t>(start)));
  // A query of fewer than eight words is kept whole. From eight on only the last four remain:
  // "what did we decide about the new supplier contract" has nine and becomes "the new supplier
  // contract".
  if (words.size() < 8) return std::string(text::trim(text));
  std::string out;
  for (size_t k = words.size() - 4; k < words.size(); ++k) {
    if (!out.empty()) out += ' ';
    out += words[k];
  }
  return out;
}

std::optional<std::string> wiki_domain_relative_path(const rag::RagDocument& document, const fs::path& linked_folder) {
  auto located = locate_wiki(linked_folder);
  if (!located || !document.original_source_path) return std::nullopt;
  // The document's path is resolved like the wiki's own, because the containment test and the
  // component count below compare canonical paths.
  auto real = real_location(*document.original_source_path);
  if (!real || !path_within(*real, located->linked) || !path_within(*real, located->wiki)) return std::nullopt;
  std::string rel;
  auto it = real->begin();
  // Skips as many components as the wiki path has, which cannot run past the end because the
  // document lies within it. With the wiki at /p/wiki, three components are skipped and
  // /p/wiki/domains/a.md leaves "domains/a.md".
  for (auto w = located->wiki.begin(); w != located->wiki.end(); ++w) ++it;
  for (; it != real->end(); ++it) {
    if (!rel.empty()) rel += '/';
    rel += it->native();
  }
  rel = page_key(text::utf8_lossy(rel));
  // Pages elsewhere in the wiki are not offered as supplements.
  if (!rel.starts_with("domains/")) return std::nullopt;
  return rel;
}

// For each query, one ranking over the unused wiki documents picks the best document, and a second
// ranking over that document's chunks picks the fragments. `candidates` must already be loaded, as
// no store is opened here. `used_ids` holds the documents that the caller already has.
SemanticSupplement build_quillnest_semantic_supplement(CoachKnowledge& knowledge,
                                                       const std::vector<rag::RagSearchCandidate>& candidates,
                                                       const std::vector<std::string>& queries,
                                                       const std::vector<rag::RagDocument>& documents,
                                                       std::string_view project_id, const fs::path& linked_folder,
                                                       const std::set<std::string>& used_ids) {
  struct Focus {
    std::string text;
    std::optional<rag::Vector> vector;
    uint64_t embed_ms = 0;
  };
  std::vector<Focus> foci;
  for (size_t i = 0; i < queries.size() && i < kSupplementQueries; ++i) {
    Focus f{semantic_query_focus(queries[i]), std::nullopt, 0};
    const auto t0 = std::chrono::steady_clock::now();
    // A failed embedding does not end the call. The focus keeps no vector, skips the search and
    // still yields a step that reports no documents.
    if (auto v = knowledge.embed_query(f.text)) f.vector = std::move(*v);
    f.embed_ms = ms_since(t0);
    foci.push_back(std::move(f));
  }

  std::map<std::string, std::string> domain;  // document id → path below the wiki
  // Done once before the searches, since each path lookup goes to the file system. Membership in
  // `domain` then decides which documents may be chosen.
  for (const auto& d : documents) {
    if (d.project_id != project_id || d.status != "indexed") continue;
    if (auto rel = wiki_domain_relative_path(d, linked_folder)) domain[d.id] = std::move(*rel);
  }

  std::set<std::string> used = used_ids;
  SemanticSupplement out;
  for (const auto& f : foci) {
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<std::string> chosen;
    std::vector<rag::RagSearchResult> fragments;
    if (f.vector) {
      std::vector<rag::RagSearchCandidate> shortlist;
      // Chunks are copied because ranking consumes its list, while `candidates` is needed again
      // for the next focus.
      for (const auto& c : candidates)
        if (domain.count(c.document_id) != 0 && used.count(c.document_id) == 0) shortlist.push_back(c);
      for (const auto& r : rag::rank_project_candidates(std::move(shortlist), *f.vector, f.text, kSupplementShortlist)) {
        if (r.document_id && domain.count(*r.document_id) != 0) {
          chosen = *r.document_id;
          // Marking the document at once makes the next query look for a different one.
          used.insert(*chosen);
          break;
        }
      }
      if (chosen) {
        std::vector<rag::RagSearchCandidate> own;
        for (const auto& c : candidates)
          if (c.document_id == *chosen) own.push_back(c);
        fragments = rag::rank_project_candidates(std::move(own), *f.vector, f.text, kSupplementFragments);
        // The key is certain to exist, as `chosen` was tested against `domain`, so the lookup
        // inserts nothing.
        for (auto& r : fragments) r.document_name = domain[*chosen];
      }
    }
    // Adds the embedding time measured earlier to the time of this search; the other queries'
    // embeddings lie between the two and are not counted.
    const uint64_t ms = saturating_add(f.embed_ms, ms_since(t0));
    const std::string summary =
        chosen && !fragments.empty()
            ? fmt::format("1 documento nuevo ({}), {} fragmentos, {} ms", domain[*chosen], fragments.size(), ms)
            : fmt::format("0 documentos nuevos, 0 fragmentos, {} ms", ms);
    out.steps.push_back({"semantic_search", f.text, summary});
    for (auto& r : fragments) out.hits.push_back(std::move(r));
  }
  return out;
}

// Keeps `hits` and `context` in step: a hit is added to the list only when its whole block went
// into the text. Existing entries are never removed, and new ones are tried in the order given.
void append_semantic_evidence(std::vector<rag::RagSearchResult>& hits, std::string& context,
                              const std::vector<rag::RagSearchResult>& new_hits) {
  std::set<std::string> documents;
  std::set<std::string> chunks;
  for (const auto& h : hits) {
    if (h.document_id) documents.insert(*h.document_id);
    chunks.insert(h.chunk_id);
  }
  size_t context_chars = char_count(context);
  for (const auto& h : new_hits) {
    if (hits.size() >= kSemanticHitLimit) break;
    // Inserting doubles as the duplicate test, covering both the chunks already present and
    // repeats among the new ones.
    if (!chunks.insert(h.chunk_id).second) continue;
    // Only a document not seen before counts against the limit. Once that is reached, further
    // chunks of known documents can still be added, as can hits without a document id.
    if (h.document_id && documents.count(*h.document_id) == 0) {
      if (documents.size() >= kSemanticDocumentLimit) continue;
      documents.insert(*h.document_id);
    }
    const std::string block = fragment_block("Fragmento semántico", h);
    const size_t block_chars = char_count(block);
    // A block that does not fit is skipped whole instead of cut, and the loop goes on because a
    // shorter one may still fit.
    if (context_chars + block_chars > kEvidenceChars) continue;
    context += block;
    context_chars += block_chars;
    hits.push_back(h);
  }
}

Result<std::vector<rag::RagSearchResult>> selected_document_search(CoachKnowledge& knowledge,
                                                                   const PageDocumentMap& pages,
                                                                   std::string_view project_id,
                                                                   std::string_view query,
                                                                   const rag::Vector& query_vector) {
  std::set<std::string> wanted;
  std::vector<std::string> order;
  for (const auto& [key, id] : pages) {
    // `order` keeps the sequence of the pages for the output, while `wanted` gives a quick
    // membership test.
    wanted.insert(id);
    order.push_back(id);
  }
  std::vector<rag::RagSearchCandidate> candidates;
  auto st = knowledge.with_store([&](ProjectStore& store) -> Status {
    auto loaded = store.load_selected_candidates(project_id, order);
    if (!loaded) return loaded.error();
    // Only loading happens inside the callback; the candidates are moved out so that ranking runs
    // after the store is gone.
    candidates = std::move(*loaded);
    return {};
  });
  if (!st) return st.error();

  std::map<std::string, std::vector<rag::RagSearchCandidate>> groups;
  for (auto& c : candidates)
    if (wanted.count(c.document_id) != 0) groups[c.document_id].push_back(std::move(c));
  std::vector<rag::RagSearchResult> out;
  // Each document is ranked on its own, so one with many strong chunks cannot crowd out the
  // others. The result therefore follows page order, not overall score.
  for (const auto& id : order) {
    auto it = groups.find(id);
    if (it == groups.end()) continue;
    for (auto& r : rag::rank_project_candidates(std::move(it->second), query_vector, query, kFragmentsPerPage))
      out.push_back(std::move(r));
    // The group was moved from, so it is removed; a second page that maps to the same document
    // then adds nothing.
    groups.erase(it);
  }
  return out;
}

}  // namespace sonvale::ai::coach
