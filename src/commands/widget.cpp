/*
 * Lets a page show, hide or toggle the widget window. The handlers pass on the whole Windows
 * object and not the caller's label, so the calling page need not be the widget.
 */
#include "commands/widget.h"

#include "commands/reply.h"
#include "core/app.h"
#include "core/router.h"
#include "core/windows.h"

namespace sonvale::commands {

void register_widget_commands(Router& router) {
  router.add("toggle_widget_cmd", Mode::Task, {},
             [](CommandContext& ctx) { return reply(show_or_hide_widget(ctx.app.windows())); });
  router.add("show_widget", Mode::Task, {}, [](CommandContext& ctx) { return reply(show_widget(ctx.app.windows())); });
  router.add("hide_widget", Mode::Task, {}, [](CommandContext& ctx) { return reply(hide_widget(ctx.app.windows())); });
}

}  // namespace sonvale::commands
