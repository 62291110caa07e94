// The project commands run on the calling task (they wait for the database
// lock, which a folder sync may hold for a whole transaction); the others
// run their whole work as one job on the blocking pool.
#include "commands/rag.h"

#include "commands/reply.h"
#include "core/app.h"
#include "core/decode.h"
#include "core/router.h"
#include "library/db.h"
#include "rag/engine.h"
#include "rag/folder_service.h"
#include "rag/import.h"
#include "rag/refresh.h"
#include "rag/search.h"
#include "rag/store.h"
#include "settings/prompt_language.h"

namespace sonvale {

namespace commands {
namespace {

// The `input` object of rag_create_project. Only the name is read with `field`; color and prompt
// may be missing and then reach the store as empty optionals.
struct CreateProjectInput {
  std::string name;
  std::optional<std::string> color;
  std::optional<std::string> prompt;
};

// Here the id is what must be present and even the name may be missing. The three optionals are
// passed on untouched, so what an absent one means for the stored project is settled in
// rag::update_project.
struct UpdateProjectInput {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> color;
  std::optional<std::string> prompt;
};

}  // namespace
}  // namespace commands

// The specialisations of `Decode` belong in the namespace of the primary template, which is why
// the commands namespace is closed and reopened around them. They also have to stand before the
// handlers below, whose `req<CreateProjectInput>` and `req<UpdateProjectInput>` use them.
template <>
struct Decode<commands::CreateProjectInput> {
  static commands::CreateProjectInput from(const Json& v) {
    // The struct is filled by position, so these calls must keep the order of its fields. Color
    // and prompt have the same type: swapped, they would still compile and each would end up in
    // the other's place.
    return {field<std::string>(v, "name"), opt_field<std::string>(v, "color"), opt_field<std::string>(v, "prompt")};
  }
};

template <>
struct Decode<commands::UpdateProjectInput> {
  static commands::UpdateProjectInput from(const Json& v) {
    return {field<std::string>(v, "id"), opt_field<std::string>(v, "name"), opt_field<std::string>(v, "color"),
            opt_field<std::string>(v, "prompt")};
  }
};

namespace commands {

namespace {

Db& db(CommandContext& c) { return c.app.state().get<Db>(); }
rag::RagEngine& engine(CommandContext& c) { return c.app.state().get<rag::RagEngine>(); }
rag_folders::RagFolderService& folders(CommandContext& c) { return c.app.state().get<rag_folders::RagFolderService>(); }

// Runs `f` as one job on the blocking pool and turns its Result into the answer. The handlers pass
// lambdas that capture their locals and `c` by reference; that works because run_blocking hands
// back the finished result, so the handler's frame outlives the job. A variant that returned early
// would leave those references dangling.
template <class F>
Result<Json> blocking(CommandContext& c, F&& f) {
  return reply(c.app.runtime().run_blocking(std::forward<F>(f)));
}

}  // namespace

// The handlers share one path: decode the arguments, call the service, and let `reply` turn its
// Result into JSON or pass its error through. The keys a handler reads are also listed in its
// registration, so a renamed or added argument has to be changed in both places.
void register_rag_commands(Router& router) {
  router.add("rag_status", Mode::Task, {"projectId"}, [](CommandContext& c) {
    // A missing projectId is allowed: rag::status receives the empty optional and decides what to
    // report without a project.
    auto project = c.args.opt<std::string>("projectId");
    return reply(db(c).with_conn([&](sql::Connection& conn) { return rag::status(conn, project); }));
  });

  router.add("rag_list_projects", Mode::Task, {}, [](CommandContext& c) {
    return reply(db(c).with_conn([](sql::Connection& conn) { return rag::list_projects(conn); }));
  });

  router.add("rag_create_project", Mode::Task, {"input"}, [](CommandContext& c) {
    auto in = c.args.req<CreateProjectInput>("input");
    return reply(db(c).with_conn(
        [&](sql::Connection& conn) { return rag::create_project(conn, in.name, in.color, in.prompt); }));
  });

  router.add("rag_update_project", Mode::Task, {"input"}, [](CommandContext& c) {
    auto in = c.args.req<UpdateProjectInput>("input");
    return reply(db(c).with_conn(
        [&](sql::Connection& conn) { return rag::update_project(conn, in.id, in.name, in.color, in.prompt); }));
  });

  router.add("rag_delete_project", Mode::Task, {"id"}, [](CommandContext& c) {
    auto id = c.args.req<std::string>("id");
    // Unlike the neighbouring project commands, this passes the Db itself and the engine rather
    // than a connection from with_conn, so the called function decides when it takes a connection.
    return reply(rag::delete_project_and_files(db(c), engine(c), id));
  });

  router.add("rag_list_documents", Mode::Task, {"projectId"}, [](CommandContext& c) {
    auto project = c.args.req<std::string>("projectId");
    return reply(db(c).with_conn([&](sql::Connection& conn) { return rag::list_documents(conn, project); }));
  });

  router.add("rag_search", Mode::Task, {"projectId", "query", "limit"}, [](CommandContext& c) {
    auto project = c.args.req<std::string>("projectId");
    auto query = c.args.req<std::string>("query");
    auto limit = c.args.opt<uint64_t>("limit");
    // The arguments are decoded on the calling task, before the job starts; the job then reads the
    // decoded locals by reference.
    return blocking(c, [&] {
      auto& e = engine(c);
      // The cache is taken from the same engine that is passed beside it. rag_test_query does
      // likewise, so both commands work with that engine's one cache.
      return rag::search(db(c), e, e.search_cache(), project, query, limit);
    });
  });

  router.add("rag_test_query", Mode::Task, {"projectId", "query"}, [](CommandContext& c) {
    auto project = c.args.req<std::string>("projectId");
    auto query = c.args.req<std::string>("query");
    // Fetched outside the job and captured by reference. The object belongs to the application
    // state, not to this handler, so only the reference itself is local.
    auto& lang = c.app.state().get<ai::prompts::PromptLanguage>();
    return blocking(c, [&] {
      auto& e = engine(c);
      return rag::test_query(db(c), e, e.search_cache(), lang, project, query);
    });
  });

  router.add("rag_import_document", Mode::Task, {"projectId", "sourcePath"}, [](CommandContext& c) {
    auto project = c.args.req<std::string>("projectId");
    auto path = c.args.req<std::string>("sourcePath");
    return blocking(c, [&] { return rag::import_one_document(db(c), engine(c), project, path); });
  });

  router.add("rag_import_documents", Mode::Task, {"projectId", "sourcePaths"}, [](CommandContext& c) {
    auto project = c.args.req<std::string>("projectId");
    auto paths = c.args.req<std::vector<std::string>>("sourcePaths");
    return blocking(c, [&] { return rag::import_documents(db(c), engine(c), project, paths); });
  });

  router.add("rag_import_directory", Mode::Task, {"projectId", "directoryPath"}, [](CommandContext& c) {
    auto project = c.args.req<std::string>("projectId");
    auto dir = c.args.req<std::string>("directoryPath");
    return blocking(c, [&] { return rag::import_directory(db(c), engine(c), project, dir); });
  });

  router.add("rag_reindex_document", Mode::Task, {"documentId"}, [](CommandContext& c) {
    auto id = c.args.req<std::string>("documentId");
    return blocking(c, [&] { return rag::reindex_document(db(c), engine(c), id); });
  });

  router.add("rag_refresh_imported", Mode::Task, {"projectId"}, [](CommandContext& c) {
    auto project = c.args.req<std::string>("projectId");
    return blocking(c, [&] { return rag::refresh_imported(db(c), engine(c), project); });
  });

  // The three folder changes run under the folder-sync lock on the blocking
  // pool; the event goes out once the lock is released.
  router.add("rag_link_folder", Mode::Task, {"projectId", "directoryPath"}, [](CommandContext& c) {
    auto project = c.args.req<std::string>("projectId");
    auto path = c.args.req<std::string>("directoryPath");
    // `blocking` is not used here because it would return JSON at once, while the event below
    // still needs the typed folder to read its project_id.
    auto folder = c.app.runtime().run_blocking([&] { return folders(c).link(db(c), engine(c), project, path); });
    // Sent only on success, and before the move in the next line, after which `folder` must no
    // longer be read. A failed link sends no event and goes out as the error.
    if (folder) rag_folders::emit_folders_changed(c.app.events(), folder->project_id);
    return reply(std::move(folder));
  });

  router.add("rag_sync_folder", Mode::Task, {"id"}, [](CommandContext& c) {
    auto id = c.args.req<std::string>("id");
    auto synced = c.app.runtime().run_blocking([&] { return folders(c).sync(db(c), engine(c), id); });
    // Both returns of this lambda must have the same type, since its return type is deduced; hence
    // the explicit Result<Json> around the error.
    if (!synced) return Result<Json>(synced.error());
    // A sync yields a pair: `first` is the project id, meant for the event, and `second` is the
    // linked folder. Only the folder is moved into the answer.
    rag_folders::emit_folders_changed(c.app.events(), synced->first);
    return reply(Result<rag_folders::RagLinkedFolder>(std::move(synced->second)));
  });

  router.add("rag_unlink_folder", Mode::Task, {"id"}, [](CommandContext& c) {
    auto id = c.args.req<std::string>("id");
    // The request carries only the folder's id, so unlink gives back the id of the project it
    // belonged to. That id is used for the event alone; the page gets null.
    auto project = c.app.runtime().run_blocking([&] { return folders(c).unlink(db(c), engine(c), id); });
    if (!project) return Result<Json>(project.error());
    rag_folders::emit_folders_changed(c.app.events(), *project);
    return Result<Json>(Json());
  });

  router.add("rag_list_folders", Mode::Task, {"projectId"}, [](CommandContext& c) {
    auto project = c.args.req<std::string>("projectId");
    // This read does not go through the blocking pool. The store made by `over` is a temporary
    // that lives to the end of the full expression, so it is still there while list_folders runs.
    return reply(rag_folders::list_folders(rag_folders::FolderStore::over(db(c)), project));
  });

  router.add("rag_create_demo_project", Mode::Task, {"locale"}, [](CommandContext& c) {
    auto locale = c.args.req<std::string>("locale");
    return blocking(c, [&] { return rag::create_demo_project(db(c), engine(c), locale); });
  });
}

}  // namespace commands
}  // namespace sonvale
