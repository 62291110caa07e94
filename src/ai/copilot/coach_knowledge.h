// What a copilot run reads from the user's knowledge projects, behind one
// seam so that the runs can be tested with fixed vectors and small projects.
//
// `LibraryKnowledge` is the production side: the shared embedding engine and
// the library database. Both calls block (embedding, SQL) and are made on the
// blocking pool; the query is embedded before the database lock is taken,
// never under it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "rag/engine.h"
#include "rag/records.h"
#include "rag/retrieval.h"

namespace sonvale {
class Db;
}

namespace sonvale::ai::coach {

// A project as one run reads it, under one lock of the library.
struct ProjectSnapshot {
  rag::RagProject project;
  std::vector<rag::RagSearchCandidate> candidates;  // every chunk of its indexed documents
  std::vector<rag::RagDocument> documents;
};

class CoachKnowledge {
 public:
  virtual ~CoachKnowledge() = default;
  // The unit vector of "query: " + `text`.
  virtual Result<rag::Vector> embed_query(std::string_view text) = 0;
  // The project, its candidates and its documents, read in that order under
  // one lock; the first failure ends the group with its text. "cancelled"
  // when `cancelled` holds once the lock is taken.
  virtual Result<ProjectSnapshot> read_project(std::string_view project_id, const std::function<bool()>& cancelled) = 0;
};

class LibraryKnowledge final : public CoachKnowledge {
 public:
  LibraryKnowledge(std::shared_ptr<Db> db, std::shared_ptr<rag::RagEngine> engine)
      : db_(std::move(db)), engine_(std::move(engine)) {}
  Result<rag::Vector> embed_query(std::string_view text) override;
  Result<ProjectSnapshot> read_project(std::string_view project_id, const std::function<bool()>& cancelled) override;

 private:
  std::shared_ptr<Db> db_;
  std::shared_ptr<rag::RagEngine> engine_;
};

}  // namespace sonvale::ai::coach
