#include "commands/system.h"

#include "app_context.h"
#include "router.h"

namespace sonvale::commands {

void register_system_commands(Router& router) {
  router.add("get_app_version", Mode::Task,
             [](CommandContext&) -> Result<Json> { return Json(std::string(AppContext::version)); });
}

}  // namespace sonvale::commands
