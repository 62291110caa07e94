// The window commands without a display: they act on the recorded window
// state, exactly as they would on the native windows.
#include <gtest/gtest.h>
#include <signal.h>


#include "fixture.h"
#include "support/bridge_client.h"
#include "support/process.h"

namespace sonvale {
namespace {

using testing::ShellFixture;
using testing::show;

// Later tests build on this starting state: main is shown and has the focus, and the widget exists
// but is hidden. An unknown label is an error and does not create a window.
TEST(RecordedWindows, StartLikeTheApplicationContext) {
  RecordedWindows w;
  EXPECT_EQ(w.labels(), (std::vector<std::string>{"main", "widget"}));
  auto main = w.state("main").value();
  EXPECT_TRUE(main.visible);
  EXPECT_TRUE(main.focused);
  EXPECT_EQ(main.width, 1080);
  EXPECT_EQ(main.height, 720);
  auto widget = w.state("widget").value();
  EXPECT_FALSE(widget.visible);
  EXPECT_FALSE(widget.focused);
  EXPECT_EQ(widget.width, 300);
  EXPECT_EQ(widget.height, 132);
  EXPECT_FALSE(w.exists("settings"));
  EXPECT_EQ(w.show("settings").error().text(), "window not found: settings");
}

// Focus belongs to one window at a time, so showing the widget takes it from main. Hiding the
// widget has to clear its focus too, and main stays visible throughout.
TEST(WidgetCommands, ToggleShowsAndFocusesThenHides) {
  ShellFixture f;
  ASSERT_EQ(show(f.call("toggle_widget_cmd")), "ok:null");
  EXPECT_TRUE(f.state("widget").visible);
  EXPECT_TRUE(f.state("widget").focused);
  EXPECT_FALSE(f.state("main").focused);
  ASSERT_EQ(show(f.call("toggle_widget_cmd")), "ok:null");
  EXPECT_FALSE(f.state("widget").visible);
  EXPECT_FALSE(f.state("widget").focused);
  EXPECT_TRUE(f.state("main").visible);
}

// The second round of each loop meets a widget that is already in the wanted state. It has to
// answer the same and change nothing.
TEST(WidgetCommands, ShowAndHideAreIdempotent) {
  ShellFixture f;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(show(f.call("show_widget")), "ok:null");
    EXPECT_TRUE(f.state("widget").visible);
    EXPECT_TRUE(f.state("widget").focused);
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(show(f.call("hide_widget")), "ok:null");
    EXPECT_FALSE(f.state("widget").visible);
  }
}

// A window layer without a widget window: the three commands do nothing.
class MainOnly final : public Windows {
 public:
  // The four queries answer without being counted, because a command may ask whether the widget
  // exists. Every operation that would change a window goes through touched().
  std::vector<std::string> labels() override { return {"main"}; }
  bool exists(const std::string& l) override { return l == "main"; }
  Result<bool> is_visible(const std::string&) override { return true; }
  Result<bool> is_maximized(const std::string&) override { return false; }
  Status show(const std::string& l) override { return touched(l); }
  Status hide(const std::string& l) override { return touched(l); }
  Status focus(const std::string& l) override { return touched(l); }
  Status minimize(const std::string& l) override { return touched(l); }
  Status unminimize(const std::string& l) override { return touched(l); }
  Status maximize(const std::string& l) override { return touched(l); }
  Status unmaximize(const std::string& l) override { return touched(l); }
  Status start_drag(const std::string& l) override { return touched(l); }
  Status start_resize(const std::string& l, ResizeEdge) override { return touched(l); }
  Status set_size(const std::string& l, int, int) override { return touched(l); }
  int calls = 0;

 private:
  // Fails as well as counts, so a command that passes the result on shows the mistake in its
  // answer, and one that swallows it still shows up in calls.
  Status touched(const std::string&) {
    ++calls;
    return Error("should not be called");
  }
};

// is_visible says true for any label here. A toggle that did not ask exists() first would go on to
// hide the missing widget and be counted.
TEST(WidgetCommands, WithoutAWidgetWindowDoNothing) {
  ShellFixture f;
  auto w = std::make_shared<MainOnly>();
  // The test keeps its own pointer to the window layer, to read the counter after the commands
  // have run.
  f.app.set_windows(w);
  for (const char* cmd : {"toggle_widget_cmd", "show_widget", "hide_widget"}) EXPECT_EQ(show(f.call(cmd)), "ok:null") << cmd;
  EXPECT_EQ(w->calls, 0);
}

// A call that names no window comes from main. Maximizing main must leave the widget's state
// alone, which the query made as "widget" checks.
TEST(WindowButtons, ActOnTheCallingWindow) {
  ShellFixture f;
  EXPECT_EQ(show(f.call("is_maximized")), "ok:false");
  EXPECT_EQ(show(f.call("maximize_window")), "ok:null");
  EXPECT_EQ(show(f.call("is_maximized")), "ok:true");
  EXPECT_EQ(show(f.call("is_maximized", Json::object(), "widget")), "ok:false");
  EXPECT_EQ(show(f.call("maximize_window")), "ok:null");  // toggles back
  EXPECT_EQ(show(f.call("is_maximized")), "ok:false");

  // Minimizing takes the focus away as well, so a minimized window does not count as the active
  // one.
  EXPECT_EQ(show(f.call("minimize_window")), "ok:null");
  EXPECT_TRUE(f.state("main").minimized);
  EXPECT_FALSE(f.state("main").focused);

  // Closing hides, whichever window asks: main stays in the tray, and the
  // widget must be able to come back.
  ASSERT_EQ(show(f.call("show_widget")), "ok:null");
  // The widget was shown first, so that closing it has a visible effect. That it still exists
  // afterwards is what separates hiding from destroying.
  EXPECT_EQ(show(f.call("close_window", Json::object(), "widget")), "ok:null");
  EXPECT_FALSE(f.state("widget").visible);
  EXPECT_TRUE(f.app.windows().exists("widget"));
  EXPECT_EQ(show(f.call("close_window")), "ok:null");
  EXPECT_FALSE(f.state("main").visible);
  EXPECT_TRUE(f.app.windows().exists("main"));
}

TEST(WindowOperations, DragResizeAndSize) {
  ShellFixture f;
  struct Case {
    const char* cmd;
    Json args;
    const char* window;
    const char* expected;
  };
  // The rows run in order on one fixture, and the state checked afterwards is what they leave
  // together. The widget is still hidden at this point, which is why its drag is refused. Edges
  // are spelled in lower case with a hyphen, so SouthEast is unknown.
  const Case cases[] = {
      {"window_start_drag", Json::object(), "main", "ok:null"},
      {"window_start_drag", Json::object(), "widget", "err:window is not shown"},
      {"window_start_resize", {{"edge", "south-east"}}, "main", "ok:null"},
      {"window_start_resize", {{"edge", "SouthEast"}}, "main", "err:unknown window edge: SouthEast"},
      {"window_start_resize", Json::object(), "main",
       "err:invalid args `edge` for command `window_start_resize`: command window_start_resize missing required key edge"},
      {"window_set_size", {{"width", 0}, {"height", 132}}, "widget", "err:window size out of range"},
      {"window_set_size", {{"width", 300}, {"height", 1e9}}, "widget", "err:window size out of range"},
      {"window_set_size", {{"width", 300}, {"height", 379.6}}, "widget", "ok:null"},
      {"window_set_size", {{"width", 100}, {"height", 100}}, "main", "ok:null"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(f.call(c.cmd, c.args, c.window)), c.expected) << c.cmd << " " << c.args;
  // The one drag is main's own. The refused drag of the widget is not counted here.
  EXPECT_EQ(f.state("main").drags, 1);
  // The two refused resizes after the first leave the recorded edge as it was.
  EXPECT_EQ(f.state("main").last_resize, ResizeEdge::SouthEast);
  EXPECT_EQ(f.state("widget").width, 300);
  // A height of 379.6 is rounded to 380 and not cut to 379. The sizes refused before it, 0 and
  // 1e9, leave no trace.
  EXPECT_EQ(f.state("widget").height, 380);
  // The main window keeps its minimum size.
  EXPECT_EQ(f.state("main").width, 840);
  // Asking for 100 by 100 succeeds but gives 840 by 600: a size that is too small is raised to the
  // minimum, while a size out of range is an error.
  EXPECT_EQ(f.state("main").height, 600);

  // Once shown, the widget can be dragged, yet its edges still cannot be pulled. Its size is
  // changed through window_set_size, which worked above even while it was hidden.
  ASSERT_EQ(show(f.call("show_widget")), "ok:null");
  EXPECT_EQ(show(f.call("window_start_drag", Json::object(), "widget")), "ok:null");
  EXPECT_EQ(show(f.call("window_start_resize", {{"edge", "north"}}, "widget")), "err:window is not resizable");
}

TEST(WindowOperations, ShowHideFocusAndList) {
  ShellFixture f;
  // The widget's open-app button: show main, focus it, hide itself.
  ASSERT_EQ(show(f.call("close_window")), "ok:null");
  ASSERT_EQ(show(f.call("show_widget")), "ok:null");
  // The list covers both windows, whichever one asks.
  EXPECT_EQ(show(f.call("window_list", Json::object(), "widget")),
            R"(ok:[{"label":"main","visible":false},{"label":"widget","visible":true}])");
  // With a label the command acts on that window and not on the caller. window_hide below has no
  // label and so hides the widget that calls it.
  EXPECT_EQ(show(f.call("window_show", {{"label", "main"}}, "widget")), "ok:null");
  EXPECT_EQ(show(f.call("window_focus", {{"label", "main"}}, "widget")), "ok:null");
  EXPECT_EQ(show(f.call("window_hide", Json::object(), "widget")), "ok:null");
  EXPECT_TRUE(f.state("main").visible);
  EXPECT_TRUE(f.state("main").focused);
  EXPECT_FALSE(f.state("widget").visible);
  EXPECT_EQ(show(f.call("window_show", {{"label", "settings"}})), "err:window not found: settings");
}

// The program without a display keeps the same window state behind the bridge.
TEST(HeadlessProgram, WindowCommandsActOnTheRecordedState) {
  // Runs the real program as a child process with a temporary home. The port and the token come
  // from the line it prints when it is ready, so nothing can be sent before that line is read.
  testing::TempHome home;
  testing::Child app({SONVALE_BIN, "--headless"}, home.env());
  auto line = app.read_line();
  auto ready = testing::parse_ready(line);
  ASSERT_TRUE(ready) << line.value_or("<none>");
  const auto port = ready->port;
  const std::map<std::string, std::string> auth{{"Authorization", "Bearer " + ready->token}};
  // Returns the body alone. The calling window is given in the query, as in ?window=widget, and
  // without it the call counts as coming from main, so close_window hides main.
  auto ipc = [&](const std::string& target) { return testing::http_request(port, "POST", target, auth, "{}").body; };
  EXPECT_EQ(ipc("/ipc/toggle_widget_cmd"), "null");
  EXPECT_EQ(ipc("/ipc/close_window"), "null");
  EXPECT_EQ(ipc("/ipc/window_list?window=widget"),
            R"([{"label":"main","visible":false},{"label":"widget","visible":true}])");
  // The error arrives as plain text, while a success is JSON such as null.
  EXPECT_EQ(ipc("/ipc/open_file_dialog"), R"x("file dialogs need the desktop windows (the program runs without a display)")x");
  // SIGTERM has to lead to an orderly end with exit code 0, and not to death by the signal.
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0);
}

}  // namespace
}  // namespace sonvale
