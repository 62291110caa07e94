/*
 * Gives the pages access to their windows and to the desktop. Window commands go through the
 * application's Windows interface and address a window by its label, which is the calling window's
 * unless show, hide or focus names another. Notifications, start at login, dialogs and links go
 * through the Desktop service in the application state. Edge names, window sizes and link schemes
 * are checked in the handlers before the call is made.
 */
#include "commands/system.h"

#include <cmath>

#include "commands/reply.h"
#include "core/app.h"
#include "core/app_context.h"
#include "core/router.h"
#include "core/text_file.h"
#include "core/windows.h"
#include "shell/desktop.h"

namespace sonvale {

// Lets the open dialog's handler decode a list of filters, element by element. It has to be
// declared before that handler uses it, and in the namespace of `Decode` itself, so it stands
// ahead of the commands namespace.
template <>
struct Decode<FileDialogOptions::Filter> {
  static FileDialogOptions::Filter from(const Json& v) {
    return {field<std::string>(v, "name"), field<std::vector<std::string>>(v, "extensions")};
  }
};

}  // namespace sonvale

namespace sonvale::commands {

namespace {

Desktop& desktop(CommandContext& ctx) { return ctx.app.state().get<Desktop>(); }

// The window a page command acts on: the calling window unless the page names
// one ("label").
std::string target_window(CommandContext& ctx) { return ctx.args.opt<std::string>("label").value_or(ctx.window); }

// These commands take no label and act on the calling window alone, so a page cannot press another
// window's buttons through them.
void register_window_buttons(Router& router) {
  router.add("is_maximized", Mode::Task, {},
             [](CommandContext& ctx) { return reply(ctx.app.windows().is_maximized(ctx.window)); });

  // The main window only hides (the tray keeps the program running); the
  // widget hides too, since a closed widget could not come back until the
  // next start.
  router.add("close_window", Mode::Task, {},
             [](CommandContext& ctx) { return reply(ctx.app.windows().hide(ctx.window)); });

  // A toggle, so one button of the page serves both directions; is_maximized tells the page which
  // state to draw.
  router.add("maximize_window", Mode::Task, {},
             [](CommandContext& ctx) { return reply(toggle_maximized(ctx.app.windows(), ctx.window)); });

  router.add("minimize_window", Mode::Task, {},
             [](CommandContext& ctx) { return reply(ctx.app.windows().minimize(ctx.window)); });
}

// What frameless pages need of their window: the page draws the title bar
// and the edges and hands the pointer to the window system from there.
void register_window_operations(Router& router) {
  router.add("window_start_drag", Mode::Task, {},
             [](CommandContext& ctx) { return reply(ctx.app.windows().start_drag(ctx.window)); });

  router.add("window_start_resize", Mode::Task, {"edge"}, [](CommandContext& ctx) -> Result<Json> {
    auto name = ctx.args.req<std::string>("edge");
    // An unknown name ends in an error that quotes it, so `*edge` is read only when it is set.
    auto edge = parse_resize_edge(name);
    if (!edge) return Error("unknown window edge: " + name);
    return reply(ctx.app.windows().start_resize(ctx.window, *edge));
  });

  router.add("window_set_size", Mode::Task, {"width", "height"}, [](CommandContext& ctx) -> Result<Json> {
    double width = ctx.args.req<double>("width");
    double height = ctx.args.req<double>("height");
    // The check comes before the rounding, because lround has no defined result for NaN or for
    // values beyond its range, and the cast to int relies on the upper bound. The limits apply to
    // the unrounded value: 799.5 passes and becomes 800, while 0.6 is refused although it would
    // round to 1.
    auto in_range = [](double v) { return std::isfinite(v) && v >= 1 && v <= 16384; };
    if (!in_range(width) || !in_range(height)) return Error("window size out of range");
    return reply(ctx.app.windows().set_size(ctx.window, static_cast<int>(std::lround(width)),
                                           static_cast<int>(std::lround(height))));
  });

  router.add("window_show", Mode::Task, {"label"},
             [](CommandContext& ctx) { return reply(ctx.app.windows().show(target_window(ctx))); });
  router.add("window_hide", Mode::Task, {"label"},
             [](CommandContext& ctx) { return reply(ctx.app.windows().hide(target_window(ctx))); });
  router.add("window_focus", Mode::Task, {"label"},
             [](CommandContext& ctx) { return reply(ctx.app.windows().focus(target_window(ctx))); });

  router.add("window_list", Mode::Task, {}, [](CommandContext& ctx) -> Result<Json> {
    Windows& w = ctx.app.windows();
    Json out = Json::array();
    for (const auto& label : w.labels()) {
      auto visible = w.is_visible(label);
      // is_visible may fail for a single window. That window is then listed as not visible instead
      // of failing the whole list. Each inner pair starts with a string, so the braces build an
      // object and not an array.
      out.push_back(Json{{"label", label}, {"visible", visible && *visible}});
    }
    return out;
  });
}

void register_desktop(Router& router) {
  router.add("get_app_version", Mode::Task, {},
             [](CommandContext&) -> Result<Json> { return Json(std::string(AppContext::version)); });

  // The privacy panes of other systems are, here, the desktop's sound
  // settings: that is where the microphone and the monitored output are chosen.
  router.add("open_system_settings", Mode::Task, {"settingsType"}, [](CommandContext& ctx) -> Result<Json> {
    auto kind = ctx.args.req<std::string>("settingsType");
    // Any other name is answered with `false`, not with an error. The three accepted names all
    // lead to the same settings.
    if (kind != "microphone" && kind != "screen-recording" && kind != "system-audio") return Json(false);
    return reply(desktop(ctx).open_sound_settings());
  });

  router.add("set_auto_launch", Mode::Task, {"enabled"}, [](CommandContext& ctx) {
    bool enabled = ctx.args.req<bool>("enabled");
    return reply(desktop(ctx).set_autostart(enabled));
  });

  router.add("show_notification", Mode::Task, {"title", "body"}, [](CommandContext& ctx) {
    auto title = ctx.args.req<std::string>("title");
    auto body = ctx.args.req<std::string>("body");
    return reply(desktop(ctx).notify(title, body));
  });

  router.add("open_folder", Mode::Task, {"path"}, [](CommandContext& ctx) {
    auto path = ctx.args.req<std::string>("path");
    // The path is passed on just as the page sent it; what is accepted is decided in
    // open_folder_or_https.
    return reply(open_folder_or_https(desktop(ctx), path));
  });

  router.add("open_recordings_folder", Mode::Task, {"recordingId"}, [](CommandContext& ctx) {
    // The id may be missing; the called function then receives an empty optional and chooses what
    // to open.
    auto id = ctx.args.opt<std::string>("recordingId");
    return reply(open_recordings_folder(desktop(ctx), id));
  });

  // Links of the page that leave the application (help pages, mail).
  router.add("open_url", Mode::Task, {"url"}, [](CommandContext& ctx) -> Result<Json> {
    auto url = ctx.args.req<std::string>("url");
    // Checked before the desktop is asked, since open_uri would otherwise also be given addresses
    // of other kinds, such as `file:`. A refused address ends here with an error.
    if (!is_external_link_scheme(url)) return Error("only http, https, mailto and tel addresses are opened");
    return reply(desktop(ctx).open_uri(url));
  });

  // The page's open dialog: one path, several paths, or null when cancelled.
  router.add("open_file_dialog", Mode::Task, {"multiple", "directory", "filters"},
             [](CommandContext& ctx) -> Result<Json> {
               FileDialogOptions o;
               // Each option may be missing. With none given, the dialog is asked for a single
               // file, without filters.
               o.multiple = ctx.args.opt<bool>("multiple").value_or(false);
               o.directory = ctx.args.opt<bool>("directory").value_or(false);
               using Filters = std::vector<FileDialogOptions::Filter>;
               o.filters = ctx.args.opt<Filters>("filters").value_or(Filters{});
               // The dialog is tied to the calling window; the page cannot name another one.
               o.window = ctx.window;
               auto chosen = desktop(ctx).choose_files(o);
               if (!chosen) return chosen.error();
               // `chosen` is a result around an optional around a list: one star reaches the
               // optional, two reach the list. No list and an empty list both answer null, so
               // `front()` below has an element to return.
               if (!*chosen || (*chosen)->empty()) return Json();
               // The answer's shape follows the request, not the number of files: one picked file
               // is a plain string without `multiple`, but an array of one string with it.
               if (!o.multiple) return Json((*chosen)->front());
               return Json(**chosen);
             });

  router.add("read_text_file", Mode::Task, {"path"}, [](CommandContext& ctx) {
    auto path = ctx.args.req<std::string>("path");
    return reply(read_text_file(path));
  });
}

}  // namespace

void register_system_commands(Router& router) {
  register_desktop(router);
  register_window_buttons(router);
  register_window_operations(router);
}

}  // namespace sonvale::commands
