#include "commands/widget.h"

#include "core/app.h"
#include "core/router.h"
#include "core/windows.h"

namespace sonvale::commands {

namespace {

const std::string kWidget = "widget";

// Shows the widget, then gives it the focus; only the show can fail the call.
Result<Json> show_and_focus(Windows& w) {
  if (auto st = w.show(kWidget); !st) return st.error();
  (void)w.focus(kWidget);
  return Json();
}

}  // namespace

void register_widget_commands(Router& router) {
  router.add("toggle_widget_cmd", Mode::Task, [](CommandContext& ctx) -> Result<Json> {
    Windows& w = ctx.app.windows();
    if (!w.exists(kWidget)) return Json();
    auto visible = w.is_visible(kWidget);
    if (visible && *visible) {
      if (auto st = w.hide(kWidget); !st) return st.error();
      return Json();
    }
    return show_and_focus(w);
  });

  router.add("show_widget", Mode::Task, [](CommandContext& ctx) -> Result<Json> {
    Windows& w = ctx.app.windows();
    if (!w.exists(kWidget)) return Json();
    return show_and_focus(w);
  });

  router.add("hide_widget", Mode::Task, [](CommandContext& ctx) -> Result<Json> {
    Windows& w = ctx.app.windows();
    if (!w.exists(kWidget)) return Json();
    if (auto st = w.hide(kWidget); !st) return st.error();
    return Json();
  });
}

}  // namespace sonvale::commands
