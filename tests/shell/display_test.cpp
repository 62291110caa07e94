// The native shell on a real X server: the program is started on a private
// Xvfb display and looked at from outside, through Xlib, as a user would see
// it. Skipped where Xvfb or the GTK shell is missing.
#include <gtest/gtest.h>

#ifdef SONVALE_TEST_DISPLAY

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>

#include "support/bridge_client.h"
#include "support/process.h"
#include "support/required.h"
#include "support/temp_home.h"

extern char** environ;

namespace sonvale {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    std::string candidate = dir + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// A private Xvfb server; it picks a free display number itself.
class Xvfb {
 public:
  static std::optional<std::string> binary() { return find_program("Xvfb"); }

  explicit Xvfb(const std::string& bin) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    std::vector<std::string> args = {bin, "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24",
                                     "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    int rc = posix_spawn(&pid_, bin.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 20000) > 0) {
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

struct TopLevel {
  Window id = 0;
  std::string title;
  bool viewable = false;
  int x = 0, y = 0, width = 0, height = 0;
  size_t stacking = 0;  // larger is higher
};

// The program's own top-level windows (WM_CLASS "sonvale"), by title. With no
// window manager they are the root's direct children, bottom to top.
std::map<std::string, TopLevel> program_windows(Display* d) {
  std::map<std::string, TopLevel> out;
  Window root_ret, parent;
  Window* children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &children, &n)) return out;
  for (unsigned i = 0; i < n; ++i) {
    XClassHint hint{};
    if (!XGetClassHint(d, children[i], &hint)) continue;
    const bool ours = hint.res_name != nullptr && std::string_view(hint.res_name) == "sonvale";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    char* name = nullptr;
    if (!ours || !XFetchName(d, children[i], &name) || name == nullptr) continue;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, children[i], &a)) {
      XFree(name);
      continue;
    }
    TopLevel t{children[i], name, a.map_state == IsViewable, a.x, a.y, a.width, a.height, i};
    XFree(name);
    // The client leader also carries the title; keep the real windows.
    if (t.width > 10 || t.height > 10) out[t.title] = t;
  }
  if (children) XFree(children);
  return out;
}

// Windows come and go while the test looks (WebKit's helpers, the toolkit's
// own): an X error for a vanished window must not end the test process, which
// is what Xlib's default handler does.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

// 24-bit pixels of a screen rectangle.
std::vector<uint32_t> grab(Display* d, int x, int y, int w, int h) {
  std::vector<uint32_t> px;
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes,
                          ZPixmap);
  if (img == nullptr) return px;
  px.reserve(static_cast<size_t>(w) * static_cast<size_t>(h));
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) px.push_back(static_cast<uint32_t>(XGetPixel(img, i, j)) & 0xFFFFFFu);
  XDestroyImage(img);
  return px;
}

// Share of the pixels that differ from the screen as it was before the start.
double changed_share(const std::vector<uint32_t>& now, const std::vector<uint32_t>& before) {
  if (now.empty() || now.size() != before.size()) return 0;
  size_t changed = 0;
  for (size_t i = 0; i < now.size(); ++i) changed += now[i] != before[i];
  return static_cast<double>(changed) / static_cast<double>(now.size());
}

void press_shortcut(Display* d, KeySym key) {
  const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L), shift = XKeysymToKeycode(d, XK_Shift_L),
                k = XKeysymToKeycode(d, key);
  XTestFakeKeyEvent(d, ctrl, True, CurrentTime);
  XTestFakeKeyEvent(d, shift, True, CurrentTime);
  XTestFakeKeyEvent(d, k, True, CurrentTime);
  XTestFakeKeyEvent(d, k, False, CurrentTime);
  XTestFakeKeyEvent(d, shift, False, CurrentTime);
  XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
  XFlush(d);
}

TEST(NativeShell, WindowsOnARealDisplay) {
  auto bin = Xvfb::binary();
  SONVALE_REQUIRE_SERVICE(bin.has_value(), "Xvfb is not installed");
  Xvfb server(*bin);
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  XSetErrorHandler(ignore_x_errors);
  Display* d = XOpenDisplay(server.display().c_str());
  ASSERT_NE(d, nullptr);
  const int screen_w = DisplayWidth(d, DefaultScreen(d)), screen_h = DisplayHeight(d, DefaultScreen(d));
  const auto before = grab(d, 0, 0, screen_w, screen_h);

  testing::TempHome home;
  auto env = home.env();
  env["DISPLAY"] = server.display();
  env["WAYLAND_DISPLAY"] = "";  // removed: this test is about X11
  env["NO_AT_BRIDGE"] = "1";
  testing::Child app({SONVALE_BIN}, env);
  auto line = app.read_line(60s);
  ASSERT_TRUE(line.has_value()) << "no ready line";
  auto ready = testing::parse_ready(line);
  ASSERT_TRUE(ready) << *line;
  const auto port = ready->port;
  const std::map<std::string, std::string> auth{{"Authorization", "Bearer " + ready->token},
                                                {"Content-Type", "application/json"}};

  // main maps at its size, and the page paints it: the window's pixels are
  // no longer the empty screen.
  ASSERT_TRUE(eventually([&] { return program_windows(d)["Sonvale"].viewable; })) << "main never mapped";
  auto main = program_windows(d)["Sonvale"];
  EXPECT_EQ(main.width, 1080);
  EXPECT_EQ(main.height, 720);
  const int w = std::min(main.width, screen_w - main.x), h = std::min(main.height, screen_h - main.y);
  auto region = [&](const std::vector<uint32_t>& full) {
    std::vector<uint32_t> out;
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) out.push_back(full[static_cast<size_t>(main.y + j) * screen_w + main.x + i]);
    return out;
  };
  const auto before_main = region(before);
  // Painted by the web view: not the empty screen, and not the toolkit's own
  // plain window background (#f6f5f4) that an empty window shows.
  EXPECT_TRUE(eventually([&] {
    auto now = grab(d, main.x, main.y, w, h);
    size_t plain = std::count(now.begin(), now.end(), 0xF6F5F4u);
    return changed_share(now, before_main) > 0.95 && plain < now.size() / 2;
  })) << "main is blank";

  // The widget exists but stays unmapped until it is asked for.
  auto windows = program_windows(d);
  ASSERT_EQ(windows.count("Sonvale widget"), 1u);
  EXPECT_FALSE(windows["Sonvale widget"].viewable);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(program_windows(d)["Sonvale widget"].viewable);

  auto r = testing::http_request(port, "POST", "/ipc/toggle_widget_cmd", auth, "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null");
  ASSERT_TRUE(eventually([&] { return program_windows(d)["Sonvale widget"].viewable; })) << "widget never mapped";
  windows = program_windows(d);
  EXPECT_GT(windows["Sonvale widget"].stacking, windows["Sonvale"].stacking) << "widget is not above main";
  EXPECT_EQ(windows["Sonvale widget"].width, 300);
  EXPECT_EQ(windows["Sonvale widget"].height, 132);

  // The widget's own page changes its height.
  r = testing::http_request(port, "POST", "/ipc/window_set_size?window=widget", auth, R"({"width":300,"height":380})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(eventually([&] { return program_windows(d)["Sonvale widget"].height == 380; }));

  // Ctrl+Shift+W, pressed on the keyboard, hides it again.
  press_shortcut(d, XK_w);
  EXPECT_TRUE(eventually([&] { return !program_windows(d)["Sonvale widget"].viewable; })) << "shortcut did nothing";

  // A press on the page followed by window_start_drag moves the window with
  // the pointer (GTK moves it itself where no window manager runs).
  main = program_windows(d)["Sonvale"];
  XTestFakeMotionEvent(d, -1, main.x + 200, main.y + 300, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(300ms);
  r = testing::http_request(port, "POST", "/ipc/window_start_drag", auth, "{}");
  EXPECT_EQ(r.status, 200) << r.body;
  for (int step = 1; step <= 4; ++step) {
    XTestFakeMotionEvent(d, -1, main.x + 200 + 25 * step, main.y + 300 + 15 * step, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(100ms);
  }
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  EXPECT_TRUE(eventually([&] {
    auto now = program_windows(d)["Sonvale"];
    return now.x == main.x + 100 && now.y == main.y + 60;
  })) << "the drag did not move main";

  // Closing main only hides it; the program keeps running.
  r = testing::http_request(port, "POST", "/ipc/close_window", auth, "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(eventually([&] { return !program_windows(d)["Sonvale"].viewable; }));
  EXPECT_FALSE(app.wait(200ms).has_value());

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(30s), 0);
  XCloseDisplay(d);
}

}  // namespace
}  // namespace sonvale

#else

TEST(NativeShell, WindowsOnARealDisplay) { GTEST_SKIP() << "built without the GTK shell"; }

#endif
