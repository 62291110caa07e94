/*
 * Builds a GTK window with a WebKit view for each entry of AppContext::windows and carries out the
 * back end's requests on them. The constructor does all the creation on the main thread and starts
 * main's page, whose arrival in turn starts the widget's. After that, requests look up their
 * window by label and run on the main loop through on_window, while GTK and WebKit signals arrive
 * there directly. Both sides share one Entry per window, which needs no lock because its changing
 * fields are used on that loop alone. Pointer presses recorded by the signal handlers are what
 * later drag and resize requests continue.
 */
#include "shell/gtk/gtk_windows.h"

#include <cstdlib>
#include <iostream>

#include "core/app.h"
#include "core/app_context.h"
#include "core/environment.h"
#include "core/json.h"
#include "settings/paths.h"
#include "shell/actions.h"
#include "shell/desktop.h"
#include "shell/gtk/x11.h"

namespace sonvale::shell {

namespace fs = std::filesystem;

namespace {

// The page's own dark base colour, shown before the page paints where the
// window cannot be transparent.
constexpr GdkRGBA kOpaqueBase{7 / 255.0, 8 / 255.0, 11 / 255.0, 1.0};
constexpr GdkRGBA kTransparent{0, 0, 0, 0};

// What a waiting caller gets when the main loop drops its job unrun.
Error stopped_error() { return Error("the window layer has stopped"); }

}  // namespace

// State of one window. Signal handlers hold a raw pointer to it as their user data, so it must
// stay at its address for as long as the widgets can emit signals.
struct GtkWindows::Entry {
  App* app = nullptr;
  std::string label;
  std::string origin;  // "http://127.0.0.1:<port>"
  bool resizable = true;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // Set on the widget's entry when its load is started, not when it ends; it keeps a later load of
  // main from starting the widget's page again.
  bool page_arrived = false;

  // The last press of a pointer button inside the page and whether it is
  // still held: a drag or resize that the page asks for continues that press.
  bool held = false;
  // Button, root coordinates and time of that press, in the form in which GTK wants them to begin
  // a move or resize.
  guint button = 0;
  double x_root = 0, y_root = 0;
  guint32 time = 0;
};

namespace {

// Runs as a task so that the navigation handler need not wait for the desktop. A failure is only
// logged, and without a Desktop the link is dropped.
void open_externally(App& app, const std::string& uri) {
  auto desktop = app.state().try_get<Desktop>();
  if (!desktop) return;
  app.runtime().spawn([desktop, uri] {
    if (auto st = desktop->open_uri(uri); !st)
      std::cerr << "[shell] could not open a link: " << st.error().text() << "\n";
  });
}

// Navigation: see decide_navigation.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* e = static_cast<GtkWindows::Entry*>(data);
  // FALSE leaves the other decisions, such as those about responses, to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  switch (decide_navigation(e->origin, uri != nullptr ? uri : "", type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
                            webkit_navigation_action_is_user_gesture(action))) {
    case Navigation::Load:
      webkit_policy_decision_use(decision);
      return TRUE;
    case Navigation::OpenExternally:
      open_externally(*e->app, uri);
      break;
    case Navigation::Refuse:
      break;
  }
  // Refused and externally opened links both end here: the view itself stays on the page it has.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The microphone (and the device list that comes with it) only for the
// page's own origin; every other permission is refused.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  auto* e = static_cast<GtkWindows::Entry*>(data);
  const bool media =
      WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) || WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request);
  const char* page = webkit_web_view_get_uri(view);
  // A view without an address yet has a null page, and its request is denied.
  if (media && page != nullptr && is_on_origin(e->origin, page))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  // TRUE tells WebKit that the request has been answered, so its default handler does not run.
  return TRUE;
}

// Brings a page back after its web process has died; without the reload the window would stay
// empty. A termination that the program itself asked for is left alone.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* e = static_cast<GtkWindows::Entry*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  std::cerr << "[shell] the page of the " << e->label << " window ended ("
            << (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory") << "); reloading\n";
  webkit_web_view_reload(view);
}

gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto* e = static_cast<GtkWindows::Entry*>(data);
  // GDK reports a double click as two plain presses plus an extra GDK_2BUTTON_PRESS event. Only
  // the plain presses are recorded, as the extra event adds no new press.
  if (ev->type == GDK_BUTTON_PRESS) {
    e->held = true;
    e->button = ev->button;
    e->x_root = ev->x_root;
    e->y_root = ev->y_root;
    e->time = ev->time;
  }
  return FALSE;  // the page gets the press as usual
}

gboolean on_button_release(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto* e = static_cast<GtkWindows::Entry*>(data);
  // Only the button pressed last counts. With button 1 and then button 3 pressed, releasing 1
  // leaves held true, because button is 3 by now; releasing 3 clears it.
  if (ev->button == e->button) e->held = false;
  return FALSE;
}

// Closing a window only hides it: main stays reachable from the tray, the
// widget from its shortcut, and both keep their pages.
gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer) {
  gtk_widget_hide(w);
  // TRUE stops GTK's default handler, which would destroy the window and leave the Entry with
  // dangling pointers.
  return TRUE;
}

// Runs when the window gains focus and when it loses it; the event's "focused" field tells the two
// apart.
void on_active_changed(GObject* obj, GParamSpec*, gpointer data) {
  auto* e = static_cast<GtkWindows::Entry*>(data);
  Json payload = Json::object();
  payload["label"] = e->label;
  payload["focused"] = gtk_window_is_active(GTK_WINDOW(obj)) != FALSE;
  e->app->events().emit("window:focus", payload);
}

// Returns a new reference that the caller must release. If no data directory is known, storage
// goes below the temporary directory.
WebKitWebContext* make_web_context() {
  // The page's storage lives with the program's data, so that it survives
  // restarts (the bridge keeps its port for the same reason).
  fs::path data = paths::data_dir().value_or(paths::temp_dir()) / "sonvale" / "webkit";
  fs::path cache;
  // The XDG rules make a relative path here invalid, so only one that starts with "/" is used;
  // otherwise ~/.cache serves, and without a home directory the temporary one.
  if (const char* c = environment::get("XDG_CACHE_HOME"); c != nullptr && c[0] == '/')
    cache = fs::path(c) / "sonvale" / "webkit";
  else if (auto home = paths::home_dir())
    cache = *home / ".cache" / "sonvale" / "webkit";
  else
    cache = paths::temp_dir() / "sonvale-webkit-cache";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(manager);
  // The context holds its own reference to the manager.
  g_object_unref(manager);
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return ctx;
}

// Returns a new reference that the caller must release.
WebKitSettings* make_settings() {
  WebKitSettings* s = webkit_settings_new();
  // Makes microphone capture available to the page at all; on_permission_request then decides
  // about each request.
  webkit_settings_set_enable_media_stream(s, TRUE);
  webkit_settings_set_enable_mediasource(s, TRUE);
  webkit_settings_set_enable_webaudio(s, TRUE);
  // Lets the page start playback without a click or key press before it.
  webkit_settings_set_media_playback_requires_user_gesture(s, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  const char* devtools = environment::get("SONVALE_DEVTOOLS");
  // Only the exact value "1" turns the developer tools on; "true" or an empty value leaves them
  // off.
  webkit_settings_set_enable_developer_extras(s, devtools != nullptr && std::string_view(devtools) == "1");
  return s;
}

}  // namespace

// Must run on the main thread after GTK has been initialised, since it calls GTK directly and not
// through the loop.
GtkWindows::GtkWindows(App& app, std::shared_ptr<MainLoop> loop, std::string origin, std::string launch_url,
                       GdkPixbuf* icon)
    : app_(app), loop_(std::move(loop)) {
  // All views share this one context and so one cookie store; this is how the cookie set for main
  // also reaches the widget.
  WebKitWebContext* ctx = make_web_context();
  WebKitSettings* settings = make_settings();

  GdkScreen* screen = gdk_screen_get_default();
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  // Transparent windows need a compositor; without one they stay opaque.
  const bool can_be_transparent = rgba != nullptr && gdk_screen_is_composited(screen);

  for (const auto& d : AppContext::windows) {
    auto e = std::make_unique<Entry>();
    e->app = &app_;
    e->label = std::string(d.label);
    e->origin = origin;
    e->resizable = d.resizable;

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    e->window = GTK_WINDOW(win);
    gtk_window_set_title(e->window, std::string(d.title).c_str());
    gtk_window_set_decorated(e->window, d.decorations);
    gtk_window_set_resizable(e->window, d.resizable);
    gtk_window_set_default_size(e->window, d.width, d.height);
    // One positive minimum is enough to set the hint; the other is then passed on as it stands.
    if (d.min_width > 0 || d.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = d.min_width;
      hints.min_height = d.min_height;
      gtk_window_set_geometry_hints(e->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_keep_above(e->window, d.always_on_top);
    gtk_window_set_skip_taskbar_hint(e->window, d.skip_taskbar);
    gtk_window_set_skip_pager_hint(e->window, d.skip_taskbar);
    gtk_window_set_focus_on_map(e->window, d.focus);
    if (d.skip_taskbar) gtk_window_set_type_hint(e->window, GDK_WINDOW_TYPE_HINT_UTILITY);
    if (icon != nullptr) gtk_window_set_icon(e->window, icon);
    const bool transparent = d.transparent && can_be_transparent;
    // The visual has to be chosen before the window is realized, which happens at the end of this
    // loop body. App-paintable keeps GTK from drawing the theme's background over the
    // transparency.
    if (transparent) {
      gtk_widget_set_visual(win, rgba);
      gtk_widget_set_app_paintable(win, TRUE);
    }

    // The context can only be given while the view is being constructed, hence g_object_new with
    // properties.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "settings", settings, nullptr));
    e->view = WEBKIT_WEB_VIEW(view);
    webkit_web_view_set_background_color(e->view, transparent ? &kTransparent : &kOpaqueBase);
    // A window that the user cannot resize takes the size of its content;
    // set_size changes this request.
    if (!d.resizable) gtk_widget_set_size_request(view, d.width, d.height);
    gtk_container_add(GTK_CONTAINER(win), view);

    // Moving the unique_ptr into the map below does not move the Entry, so this pointer stays
    // valid for the handlers.
    Entry* raw = e.get();
    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), raw);
    g_signal_connect(win, "notify::is-active", G_CALLBACK(on_active_changed), raw);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), raw);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), raw);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), raw);
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), raw);

    // Showing a window does not show its child, so the view needs its own call.
    gtk_widget_show(view);
    if (d.visible)
      gtk_widget_show(win);
    else
      gtk_widget_realize(win);  // its page loads and runs while hidden

    // Keeps the order of AppContext::windows, which the map would lose by sorting on the label.
    order_.push_back(e->label);
    entries_.emplace(e->label, std::move(e));
  }
  // Each view holds its own references by now; these were the constructor's.
  g_object_unref(settings);
  g_object_unref(ctx);

  // The widget's page needs the session cookie that main's launch URL sets,
  // so it loads once main's page has arrived.
  Entry* main = entries_.count("main") ? entries_.at("main").get() : nullptr;
  Entry* widget = entries_.count("widget") ? entries_.at("widget").get() : nullptr;
  if (main != nullptr) {
    struct Pending {
      Entry* widget;
      std::string url;
    };
    auto* pending = new Pending{widget, origin + "/#/widget"};
    g_signal_connect_data(
        main->view, "load-changed",
        G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent ev, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          // The signal fires for several stages of each load. At COMMITTED the response headers
          // have been received, so the cookie is known. Main may commit again, for instance when
          // it is reloaded after a crash, and page_arrived makes that harmless to the widget's
          // page.
          if (ev != WEBKIT_LOAD_COMMITTED || p->widget == nullptr || p->widget->page_arrived) return;
          p->widget->page_arrived = true;
          webkit_web_view_load_uri(p->widget->view, p->url.c_str());
        }),
        pending, +[](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
    // Started last, with the handler already connected, so that its commit cannot be missed.
    webkit_web_view_load_uri(main->view, launch_url.c_str());
  }
}

GtkWindows::~GtkWindows() = default;

// Null for an unknown label. The lookup needs no lock, but the window it returns may be used only
// on the main loop.
GtkWindow* GtkWindows::window(const std::string& label) const {
  auto it = entries_.find(label);
  return it == entries_.end() ? nullptr : it->second->window;
}

std::vector<std::string> GtkWindows::labels() { return order_; }

bool GtkWindows::exists(const std::string& label) { return entries_.count(label) != 0; }

// Common path of the window requests. The lookup happens on the caller's thread, without a lock
// because the map no longer changes, and an unknown label is answered at once. Otherwise f runs on
// the main loop while the caller waits, or directly if the caller is already on that thread. R
// must be constructible from an error, since both failures are returned as one.
template <class R, class F>
R GtkWindows::on_window(const std::string& label, F&& f) {
  auto it = entries_.find(label);
  if (it == entries_.end()) return window_not_found(label);
  Entry* e = it->second.get();
  return loop_->call<R>([e, f = std::forward<F>(f)]() -> R { return f(*e); }, stopped_error());
}

// Tells whether the window has been shown and not hidden since; a minimized window still counts as
// visible.
Result<bool> GtkWindows::is_visible(const std::string& label) {
  return on_window<Result<bool>>(
      label, [](Entry& e) -> Result<bool> { return gtk_widget_get_visible(GTK_WIDGET(e.window)) != FALSE; });
}

// GTK learns this state from the window system's events, so a maximize requested just before may
// not show yet.
Result<bool> GtkWindows::is_maximized(const std::string& label) {
  return on_window<Result<bool>>(
      label, [](Entry& e) -> Result<bool> { return gtk_window_is_maximized(e.window) != FALSE; });
}

Status GtkWindows::show(const std::string& label) {
  return on_window<Status>(label, [](Entry& e) -> Status {
    gtk_widget_show(GTK_WIDGET(e.window));
    return {};
  });
}

// Has the same effect as closing the window: the page and its state are kept.
Status GtkWindows::hide(const std::string& label) {
  return on_window<Status>(label, [](Entry& e) -> Status {
    gtk_widget_hide(GTK_WIDGET(e.window));
    return {};
  });
}

// Presenting a hidden window also shows it. The GDK window passed for the timestamp exists even
// then, because the constructor shows or realizes every window.
Status GtkWindows::focus(const std::string& label) {
  return on_window<Status>(label, [](Entry& e) -> Status {
    // A timestamp from the X server, so that focus-stealing prevention treats
    // this as the user's own request (it usually follows a click or a key).
    gtk_window_present_with_time(e.window, x11_server_time(gtk_widget_get_window(GTK_WIDGET(e.window))));
    return {};
  });
}

// Success here, as with the three methods that follow, means that the request was made; the window
// manager decides whether and when to carry it out.
Status GtkWindows::minimize(const std::string& label) {
  return on_window<Status>(label, [](Entry& e) -> Status {
    gtk_window_iconify(e.window);
    return {};
  });
}

Status GtkWindows::unminimize(const std::string& label) {
  return on_window<Status>(label, [](Entry& e) -> Status {
    gtk_window_deiconify(e.window);
    return {};
  });
}

Status GtkWindows::maximize(const std::string& label) {
  return on_window<Status>(label, [](Entry& e) -> Status {
    gtk_window_maximize(e.window);
    return {};
  });
}

Status GtkWindows::unmaximize(const std::string& label) {
  return on_window<Status>(label, [](Entry& e) -> Status {
    gtk_window_unmaximize(e.window);
    return {};
  });
}

namespace {

// A move or resize needs a press to continue: without one there is no current button, position or
// time to hand over.
Status check_draggable(const GtkWindows::Entry& e) {
  if (!gtk_widget_get_mapped(GTK_WIDGET(e.window))) return Error("window is not shown");
  if (!e.held) return Error("no pointer button is held in the window");
  return {};
}

GdkWindowEdge gdk_edge(ResizeEdge edge) {
  switch (edge) {
    case ResizeEdge::North: return GDK_WINDOW_EDGE_NORTH;
    case ResizeEdge::South: return GDK_WINDOW_EDGE_SOUTH;
    case ResizeEdge::East: return GDK_WINDOW_EDGE_EAST;
    case ResizeEdge::West: return GDK_WINDOW_EDGE_WEST;
    case ResizeEdge::NorthEast: return GDK_WINDOW_EDGE_NORTH_EAST;
    case ResizeEdge::NorthWest: return GDK_WINDOW_EDGE_NORTH_WEST;
    case ResizeEdge::SouthEast: return GDK_WINDOW_EDGE_SOUTH_EAST;
    case ResizeEdge::SouthWest: return GDK_WINDOW_EDGE_SOUTH_WEST;
  }
  // Reached only by a value that is none of the named edges.
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

}  // namespace

Status GtkWindows::start_drag(const std::string& label) {
  return on_window<Status>(label, [](Entry& e) -> Status {
    SONVALE_TRY(check_draggable(e));
    // The window manager (or GTK where none runs) owns the pointer now; the
    // page will not see this press's release.
    e.held = false;
    // GTK takes whole pixels, so the recorded position is cut off: 812.7 becomes 812.
    gtk_window_begin_move_drag(e.window, static_cast<gint>(e.button), static_cast<gint>(e.x_root),
                               static_cast<gint>(e.y_root), e.time);
    return {};
  });
}

Status GtkWindows::start_resize(const std::string& label, ResizeEdge edge) {
  return on_window<Status>(label, [edge](Entry& e) -> Status {
    // Checked first, so a fixed-size window gives this error whether or not a button is held.
    if (!e.resizable) return Error("window is not resizable");
    SONVALE_TRY(check_draggable(e));
    // As in start_drag, the press is used up: another drag or resize needs a new one.
    e.held = false;
    gtk_window_begin_resize_drag(e.window, gdk_edge(edge), static_cast<gint>(e.button), static_cast<gint>(e.x_root),
                                 static_cast<gint>(e.y_root), e.time);
    return {};
  });
}

Status GtkWindows::set_size(const std::string& label, int width, int height) {
  return on_window<Status>(label, [width, height](Entry& e) -> Status {
    // A fixed-size window follows its content's size request, so the resize below would not change
    // it alone. For a resizable window the request must stay unset, as it would act as a minimum
    // and keep the user from making the window smaller.
    if (!e.resizable) gtk_widget_set_size_request(GTK_WIDGET(e.view), width, height);
    gtk_window_resize(e.window, width, height);
    return {};
  });
}

}  // namespace sonvale::shell
