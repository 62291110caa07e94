// Fakes for the copilot's runs: an event recorder, a knowledge project in
// memory on fixed unit vectors, and a scripted wiki navigator.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai/copilot/coach_knowledge.h"
#include "ai/copilot/coach_state.h"
#include "core/events.h"
#include "core/json.h"
#include "rag/store.h"

namespace sonvale::ai::coach::testing {

using namespace std::chrono_literals;

// Every coach event in arrival order, as short texts.
class Recorder {
 public:
  // The listener captures `this`, so the recorder has to outlive its use as a sink. Each event is
  // stored under the lock before the waiters are woken, which lets a waiting test see it as soon
  // as it rechecks.
  Recorder() {
    events.listen("", [this](const std::string& e, const Json& p) {
      std::lock_guard lk(mu_);
      seen_.emplace_back(e, p);
      cv_.notify_all();
    });
  }

  // "start", "delta:<text>", "error:<message>", "done:<reason>"
  std::vector<std::string> deltas() const {
    std::vector<std::string> out;
    // The loop walks a private copy, so events that arrive meanwhile neither invalidate it nor
    // show up in the result.
    for (const auto& [e, p] : snapshot()) {
      if (e != "coach:delta") continue;
      const std::string type = p["type"];
      if (type == "start") out.push_back("start");
      if (type == "delta") out.push_back("delta:" + p["text"].get<std::string>());
      if (type == "error") out.push_back("error:" + p["message"].get<std::string>());
      if (type == "done") out.push_back("done:" + p["reason"].get<std::string>());
    }
    return out;
  }
  // "<level> <message>"
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (const auto& [e, p] : snapshot())
      if (e == "coach:log") out.push_back(p["level"].get<std::string>() + " " + p["message"].get<std::string>());
    return out;
  }
  std::vector<Json> progress() const {
    std::vector<Json> out;
    for (const auto& [e, p] : snapshot())
      if (e == "coach:progress") out.push_back(p);
    return out;
  }
  // "<phase> <message>"
  std::vector<std::string> progress_lines() const {
    std::vector<std::string> out;
    for (const auto& p : progress()) out.push_back(p["phase"].get<std::string>() + " " + p["message"].get<std::string>());
    return out;
  }
  bool has_log(const std::string& prefix) const {
    for (const auto& l : logs())
      if (l.starts_with(prefix)) return true;
    return false;
  }
  // Matches on the type alone, whatever the text or reason, and returns false once the limit
  // passes.
  bool wait_for_delta(const std::string& what, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    // The predicate runs before the first sleep and again after each wake, so an event recorded
    // before the call counts at once. Without it, a notification sent ahead of the wait would be
    // lost.
    return cv_.wait_for(lk, limit, [&] {
      for (const auto& [e, p] : seen_)
        if (e == "coach:delta" && p["type"] == what) return true;
      return false;
    });
  }
  // Compares the whole message and ignores the phase, unlike has_log, which accepts a prefix.
  bool wait_for_progress(const std::string& message, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (const auto& [e, p] : seen_)
        if (e == "coach:progress" && p["message"] == message) return true;
      return false;
    });
  }

  // Call this between two runs on one recorder; otherwise the wait methods are satisfied by events
  // left from the first run.
  void clear() {
    std::lock_guard lk(mu_);
    seen_.clear();
  }

  Events events;

 private:
  // Copies under the lock so that the readers can format without holding it and never block an
  // arriving event for long.
  std::vector<std::pair<std::string, Json>> snapshot() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // Mutable because the const readers lock it too.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> seen_;
};

inline rag::RagSearchCandidate candidate(std::string chunk, std::string doc_name, std::string doc_id, int64_t index,
                                         std::string text, std::string vector) {
  return {std::move(chunk), std::move(doc_name), std::move(doc_id), index, "/docs/" + doc_id, std::move(text),
          std::move(vector)};
}

inline rag::RagDocument document(std::string id, std::string project, std::optional<std::string> original,
                                 std::string status = "indexed") {
  rag::RagDocument d;
  d.id = std::move(id);
  d.project_id = std::move(project);
  // Built from `d.id` because the parameter `id` has already been moved from. An id of "d1" gives
  // the name "d1.md".
  d.name = d.id + ".md";
  d.original_source_path = std::move(original);
  d.status = std::move(status);
  return d;
}

// One project "p1" in memory; every query embeds to [1, 0] unless
// `embed_failure` is set. The navigator answers with `navigate`.
class FakeKnowledge final : public CoachKnowledge {
 public:
  using Navigate = std::function<Result<wiki_navigator::WikiNavigation>(const std::filesystem::path&,
                                                                       const wiki_navigator::Progress&,
                                                                       const Abandon&)>;

  FakeKnowledge() {
    project.id = "p1";
    project.name = "Sales";
    project.prompt = "Answer as the sales lead.";
    // Against the query vector [1, 0], c1 has a dot product of 1 and c2 of 0, so a similarity
    // ranking puts the pricing text first and the team text last.
    candidates = {candidate("c1", "pricing.md", "d1", 0, "The plan costs ten euros.", "[1,0]"),
                  candidate("c2", "team.md", "d2", 3, "Ana leads the team.", "[0,1]")};
  }

  // Tests change these fields directly, without the mutex, so set them before a run starts on
  // another thread.
  rag::RagProject project;
  std::vector<rag::RagSearchCandidate> candidates;
  std::vector<LinkedFolderInfo> folders;
  std::vector<rag::RagDocument> documents;
  std::string revision = "rev-1";
  std::optional<std::string> failure;        // every read of the store
  std::optional<std::string> embed_failure;  // every embedding
  Navigate navigate;
  // What the runs asked for.
  std::vector<std::string> embedded;
  std::vector<std::string> navigated;  // "<folder> <key> <query>"
  std::vector<std::vector<std::string>> selected;

  Result<rag::Vector> embed_query(std::string_view text) override {
    std::lock_guard lk(mu_);
    // Recorded before the failure check, so a failed embedding still counts as asked for.
    embedded.emplace_back(text);
    if (embed_failure) return Error(*embed_failure);
    return rag::Vector{1.0f, 0.0f};
  }

  // The mutex is held for the whole callback and is not recursive: calling embed_query,
  // navigate_with_progress or with_store from inside `reads` would deadlock. The store lives on
  // the stack, so the callback must not keep the reference.
  Status with_store(const std::function<Status(ProjectStore&)>& reads) override {
    std::lock_guard lk(mu_);
    Store store(*this);
    return reads(store);
  }

  Result<wiki_navigator::WikiNavigation> navigate_with_progress(const std::filesystem::path& folder,
                                                                std::string_view key, std::string_view query,
                                                                const wiki_navigator::Progress& progress,
                                                                const Abandon& interrupt) override {
    {
      // The inner scope releases the lock before the navigator runs, so a scripted navigator may
      // block, or call with_store itself, without deadlocking.
      std::lock_guard lk(mu_);
      navigated.push_back(folder.string() + " " + std::string(key) + " " + std::string(query));
    }
    // An unset navigator yields an error rather than an empty-function exception, and the request
    // has been recorded by then.
    if (!navigate) return Error("no navigator");
    // The key and the query are not passed on; a test checks them through `navigated`.
    return navigate(folder, progress, interrupt);
  }

 private:
  // Takes no lock of its own and relies on with_store holding the mutex while it is used.
  class Store final : public ProjectStore {
   public:
    explicit Store(FakeKnowledge& k) : k_(k) {}
    Result<rag::RagProject> get_project(std::string_view id) override {
      if (k_.failure) return Error(*k_.failure);
      // A set `failure` wins over this check, so an unknown id then reports the failure instead of
      // not found.
      if (id != k_.project.id) return Error(rag::kProjectNotFound);
      return k_.project;
    }
    Result<std::vector<rag::RagSearchCandidate>> load_project_candidates(std::string_view) override {
      if (k_.failure) return Error(*k_.failure);
      return k_.candidates;
    }
    // These three listings return the fields as they stand, whatever project id is given.
    Result<std::vector<LinkedFolderInfo>> list_folders(std::string_view) override { return k_.folders; }
    Result<std::string> linked_folder_revision(std::string_view) override { return k_.revision; }
    Result<std::vector<rag::RagDocument>> list_documents(std::string_view) override { return k_.documents; }
    Result<wiki_tools::WikiToolResult> execute_tool(std::string_view, const wiki_tools::WikiToolCall& call) override {
      if (k_.failure) return Error(*k_.failure);
      if (std::holds_alternative<wiki_tools::ListDocuments>(call.call))
        return wiki_tools::WikiToolResult(k_.documents);
      // Anything but a listing is taken as a document read; std::get throws if the variant holds
      // another alternative.
      const auto& r = std::get<wiki_tools::ReadDocument>(call.call);
      std::vector<wiki_tools::WikiChunk> out;
      // Chunks come from `candidates`, not `documents`, so a test that lists a document must add
      // its chunks separately. Reading "d2" gives c2 with index 3, and an unknown id gives an
      // empty list, not an error.
      for (const auto& c : k_.candidates)
        if (c.document_id == r.document_id)
          out.push_back({c.chunk_id, c.document_id, c.document_name, static_cast<uint64_t>(c.chunk_index),
                         c.source_path, c.text});
      return wiki_tools::WikiToolResult(std::move(out));
    }
    Result<std::vector<rag::RagSearchCandidate>> load_selected_candidates(
        std::string_view, const std::vector<std::string>& ids) override {
      if (k_.failure) return Error(*k_.failure);
      // Recorded after the failure check, so a failed load leaves no entry here, unlike
      // `embedded`.
      k_.selected.push_back(ids);
      std::vector<rag::RagSearchCandidate> out;
      // The result follows the order of `candidates`, not of `ids`: asking for d2, d1 returns c1,
      // then c2. Repeated ids add nothing, and unknown ones are skipped.
      for (const auto& c : k_.candidates)
        if (std::find(ids.begin(), ids.end(), c.document_id) != ids.end()) out.push_back(c);
      return out;
    }

   private:
    FakeKnowledge& k_;
  };

  std::mutex mu_;
};

// A server-sent-event line of the chat-completions format carrying `text`.
inline std::string sse(const std::string& text) {
  // For "Hi" the payload is {"choices":[{"delta":{"content":"Hi"}}]}. Dumping through Json escapes
  // quotes and newlines, which keeps the text on one data line; the blank line after it ends the
  // event.
  return "data: " + Json({{"choices", Json::array({{{"delta", {{"content", text}}}}})}}).dump() + "\n\n";
}

}  // namespace sonvale::ai::coach::testing
