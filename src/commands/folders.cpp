// Each command runs exactly one folder operation inside one `Db::with_conn`.
#include "commands/folders.h"

#include "core/app.h"
#include "core/router.h"
#include "library/db.h"
#include "library/folders.h"

namespace sonvale::commands {

namespace {

using OptText = std::optional<std::string>;

Result<Json> null_result(Status st) {
  if (!st) return st.error();
  return Json(nullptr);
}

}  // namespace

void register_folder_commands(Router& router) {
  router.add("folder_list", Mode::Task, [](CommandContext& c) -> Result<Json> {
    auto list = c.app.state().get<Db>().with_conn([](sql::Connection& conn) { return folders::list_folders(conn); });
    if (!list) return list.error();
    Json out = Json::array();
    for (const auto& f : *list) out.push_back(to_json(f));
    return out;
  });

  router.add("folder_create", Mode::Task, [](CommandContext& c) -> Result<Json> {
    auto name = c.args.req<std::string>("name");
    auto parent = c.args.opt<std::string>("parentId");
    auto color = c.args.opt<std::string>("color");
    auto project = c.args.opt<std::string>("knowledgeProjectId");
    auto f = c.app.state().get<Db>().with_conn(
        [&](sql::Connection& conn) { return folders::create_folder(conn, name, parent, color, project); });
    if (!f) return f.error();
    return to_json(*f);
  });

  router.add("folder_rename", Mode::Task, [](CommandContext& c) -> Result<Json> {
    auto id = c.args.req<std::string>("id");
    auto name = c.args.req<std::string>("name");
    return null_result(c.app.state().get<Db>().with_conn(
        [&](sql::Connection& conn) { return folders::rename_folder(conn, id, name); }));
  });

  router.add("folder_update_meta", Mode::Task, [](CommandContext& c) -> Result<Json> {
    auto id = c.args.req<std::string>("id");
    auto color = c.args.opt<std::string>("color");
    auto project = c.args.opt<std::string>("knowledgeProjectId");
    return null_result(c.app.state().get<Db>().with_conn(
        [&](sql::Connection& conn) { return folders::update_folder_meta(conn, id, color, project); }));
  });

  router.add("folder_move", Mode::Task, [](CommandContext& c) -> Result<Json> {
    auto id = c.args.req<std::string>("id");
    auto parent = c.args.opt<std::string>("parentId");
    return null_result(c.app.state().get<Db>().with_conn(
        [&](sql::Connection& conn) { return folders::move_folder(conn, id, parent); }));
  });

  router.add("folder_delete", Mode::Task, [](CommandContext& c) -> Result<Json> {
    auto id = c.args.req<std::string>("id");
    return null_result(
        c.app.state().get<Db>().with_conn([&](sql::Connection& conn) { return folders::delete_folder(conn, id); }));
  });

  router.add("recordings_move", Mode::Task, [](CommandContext& c) -> Result<Json> {
    auto ids = c.args.req<std::vector<std::string>>("ids");
    auto folder = c.args.opt<std::string>("folderId");
    auto n = c.app.state().get<Db>().with_conn(
        [&](sql::Connection& conn) { return folders::set_recordings_folder(conn, ids, folder); });
    if (!n) return n.error();
    return Json(*n);
  });
}

}  // namespace sonvale::commands
