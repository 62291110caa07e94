// Each command runs exactly one folder operation inside one `Db::with_conn`.
#include "commands/folders.h"

#include "commands/reply.h"
#include "core/app.h"
#include "core/router.h"
#include "library/db.h"
#include "library/folders.h"

namespace sonvale::commands {

namespace {

// The database is shared by the whole app, so it is borrowed from the state and not opened here.
Db& db(CommandContext& c) { return c.app.state().get<Db>(); }

}  // namespace

// The handlers share one shape: read the arguments, run a single operation on the connection, pass
// its result to reply. Arguments are read before with_conn, so decoding them does not take up the
// connection.
void register_folder_commands(Router& router) {
  router.add("folder_list", Mode::Task, {}, [](CommandContext& c) {
    // conn is used only inside the callback; what leaves it is the finished result, not something
    // tied to the connection.
    return reply(db(c).with_conn([](sql::Connection& conn) { return folders::list_folders(conn); }));
  });

  router.add("folder_create", Mode::Task, {"name", "parentId", "color", "knowledgeProjectId"}, [](CommandContext& c) {
    auto name = c.args.req<std::string>("name");
    // The three optional texts have the same type, so the compiler would not notice if two were
    // swapped in the call below. Keep them in the order parent, color, project.
    auto parent = c.args.opt<std::string>("parentId");
    auto color = c.args.opt<std::string>("color");
    auto project = c.args.opt<std::string>("knowledgeProjectId");
    return reply(db(c).with_conn(
        [&](sql::Connection& conn) { return folders::create_folder(conn, name, parent, color, project); }));
  });

  router.add("folder_rename", Mode::Task, {"id", "name"}, [](CommandContext& c) {
    auto id = c.args.req<std::string>("id");
    auto name = c.args.req<std::string>("name");
    return reply(db(c).with_conn([&](sql::Connection& conn) { return folders::rename_folder(conn, id, name); }));
  });

  router.add("folder_update_meta", Mode::Task, {"id", "color", "knowledgeProjectId"}, [](CommandContext& c) {
    auto id = c.args.req<std::string>("id");
    // Both values are passed on at every call, an omitted one as an empty optional. What an empty
    // one does to the stored folder is decided in update_folder_meta, not here.
    auto color = c.args.opt<std::string>("color");
    auto project = c.args.opt<std::string>("knowledgeProjectId");
    return reply(
        db(c).with_conn([&](sql::Connection& conn) { return folders::update_folder_meta(conn, id, color, project); }));
  });

  router.add("folder_move", Mode::Task, {"id", "parentId"}, [](CommandContext& c) {
    auto id = c.args.req<std::string>("id");
    // An empty optional names no parent and is distinct from an empty text, which would be passed
    // on as an id.
    auto parent = c.args.opt<std::string>("parentId");
    return reply(db(c).with_conn([&](sql::Connection& conn) { return folders::move_folder(conn, id, parent); }));
  });

  router.add("folder_delete", Mode::Task, {"id"}, [](CommandContext& c) {
    auto id = c.args.req<std::string>("id");
    return reply(db(c).with_conn([&](sql::Connection& conn) { return folders::delete_folder(conn, id); }));
  });

  router.add("recordings_move", Mode::Task, {"ids", "folderId"}, [](CommandContext& c) {
    // The whole batch goes down in one call under one with_conn. With three ids the connection is
    // requested once, not three times.
    auto ids = c.args.req<std::vector<std::string>>("ids");
    auto folder = c.args.opt<std::string>("folderId");
    return reply(
        db(c).with_conn([&](sql::Connection& conn) { return folders::set_recordings_folder(conn, ids, folder); }));
  });
}

}  // namespace sonvale::commands
