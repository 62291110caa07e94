// The tray menu, the global shortcuts and the web views' navigation rule,
// through the plain functions that the GTK layer calls.
#include <gtest/gtest.h>

#include <future>

#include "core/shutdown.h"
#include "fixture.h"
#include "settings/secrets.h"
#include "settings/settings.h"
#include "shell/actions.h"

namespace sonvale {
namespace {

namespace fs = std::filesystem;
using testing::ShellFixture;

// Counts the "global-record-toggle" events and checks their payload.
struct ToggleCounter {
  explicit ToggleCounter(App& app) {
    app.events().listen(shell::kRecordToggleEvent, [this](const std::string&, const Json& payload) {
      EXPECT_TRUE(payload.is_null());
      ++count;
    });
  }
  std::atomic<int> count{0};
};

TEST(TrayMenu, LabelsInTheInterfaceLanguage) {
  auto labels = [](bool spanish) {
    std::vector<std::string> out;
    for (const auto& item : shell::tray_menu(spanish))
      out.push_back(item.id.empty() ? "---"
                                   : item.id + "=" + item.label +
                                         (item.shortcut ? " " + std::string(item.shortcut->text) : ""));
    return out;
  };
  EXPECT_EQ(labels(false), (std::vector<std::string>{"record=Record now Ctrl+Shift+R", "---", "show=Show Sonvale",
                                                     "widget=Show widget Ctrl+Shift+W", "folder=Open recordings folder",
                                                     "---", "quit=Quit"}));
  EXPECT_EQ(labels(true), (std::vector<std::string>{"record=Grabar ahora Ctrl+Shift+R", "---", "show=Mostrar Sonvale",
                                                    "widget=Mostrar widget Ctrl+Shift+W",
                                                    "folder=Abrir carpeta de grabaciones", "---", "quit=Salir"}));
}

TEST(TrayMenu, FollowsTheSavedInterfaceLanguage) {
  testing::TempHome home;
  secrets::FileStore store;
  Settings settings(store);
  const fs::path file = home.settings_dir() / "appConfig.json";
  EXPECT_EQ(shell::tray_menu(settings).front().label, "Record now");  // no settings file
  struct Case {
    const char* text;
    const char* record;
  };
  const Case cases[] = {
      {R"({"appearance":{"locale":"es","theme":"auto"}})", "Grabar ahora"},
      {R"({"appearance":{"locale":"ES"}})", "Record now"},
      {R"({"appearance":{"locale":"es-ES"}})", "Record now"},
      {R"({"appearance":{"locale":"es"})", "Record now"},  // damaged
  };
  for (const auto& c : cases) {
    testing::write_text(file, c.text);
    EXPECT_EQ(shell::tray_menu(settings).front().label, c.record) << c.text;
  }
}

TEST(TrayHandler, RecordSendsTheToggleAndRevealsMain) {
  ShellFixture f;
  ToggleCounter toggles(f.app);
  ASSERT_TRUE(f.windows->minimize("main"));
  ASSERT_TRUE(f.windows->hide("main"));
  shell::on_tray_item(f.app, "record");
  EXPECT_EQ(toggles.count, 1);
  auto main = f.state("main");
  EXPECT_TRUE(main.visible);
  EXPECT_FALSE(main.minimized);
  EXPECT_TRUE(main.focused);
}

TEST(TrayHandler, ShowRevealsMainAndWidgetToggles) {
  ShellFixture f;
  ToggleCounter toggles(f.app);
  ASSERT_TRUE(f.windows->hide("main"));
  shell::on_tray_item(f.app, "show");
  EXPECT_TRUE(f.state("main").visible);
  EXPECT_TRUE(f.state("main").focused);

  shell::on_tray_item(f.app, "widget");
  EXPECT_TRUE(f.state("widget").visible);
  EXPECT_TRUE(f.state("widget").focused);
  shell::on_tray_item(f.app, "widget");
  EXPECT_FALSE(f.state("widget").visible);

  shell::on_tray_item(f.app, "unknown");
  EXPECT_EQ(toggles.count, 0);
  EXPECT_TRUE(f.desktop->opened().empty());
}

TEST(TrayHandler, FolderOpensTheRecordingsFolderWithoutCreatingIt) {
  ShellFixture f;
  const fs::path rec = f.home.home() / "Sonvale" / "Recordings";
  shell::on_tray_item(f.app, "folder");
  ASSERT_TRUE(f.desktop->wait_opened(1));
  EXPECT_EQ(f.desktop->opened().front(), testing::file_uri(rec));
  EXPECT_FALSE(fs::exists(rec));
}

TEST(TrayHandler, QuitRunsTheShutdownThenExitsWithZero) {
  ShellFixture f;
  auto coordinator = std::make_shared<ShutdownCoordinator>();
  f.app.state().manage(coordinator);
  std::mutex mu;
  std::vector<std::string> order;
  coordinator->add(ShutdownCoordinator::Step::SystemAudio, [&] {
    std::lock_guard lk(mu);
    order.push_back("capture stopped");
  });
  std::promise<int> exited;
  f.app.set_exit_handler([&](int code) {
    {
      std::lock_guard lk(mu);
      order.push_back("exit");
    }
    exited.set_value(code);
  });
  shell::on_tray_item(f.app, "quit");  // returns at once; the work is a task
  auto fut = exited.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fut.get(), 0);
  std::lock_guard lk(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"capture stopped", "exit"}));
}

TEST(ShortcutHandler, RecordAndWidget) {
  ShellFixture f;
  ToggleCounter toggles(f.app);
  ASSERT_TRUE(f.windows->hide("main"));

  // The record shortcut does not bring the main window forward.
  shell::on_shortcut(f.app, shell::kRecordShortcut.accelerator, shell::KeyState::Pressed);
  EXPECT_EQ(toggles.count, 1);
  EXPECT_FALSE(f.state("main").visible);
  shell::on_shortcut(f.app, shell::kRecordShortcut.accelerator, shell::KeyState::Released);
  EXPECT_EQ(toggles.count, 1);

  // Twice returns the widget to where it was.
  const auto before = f.state("widget");
  shell::on_shortcut(f.app, shell::kWidgetShortcut.accelerator, shell::KeyState::Pressed);
  EXPECT_TRUE(f.state("widget").visible);
  shell::on_shortcut(f.app, shell::kWidgetShortcut.accelerator, shell::KeyState::Released);
  EXPECT_TRUE(f.state("widget").visible);
  shell::on_shortcut(f.app, shell::kWidgetShortcut.accelerator, shell::KeyState::Pressed);
  EXPECT_EQ(f.state("widget").visible, before.visible);

  shell::on_shortcut(f.app, "<Ctrl><Shift>Q", shell::KeyState::Pressed);
  EXPECT_EQ(toggles.count, 1);
  EXPECT_FALSE(f.state("widget").visible);

  EXPECT_EQ(shell::hotkey_failure_line(shell::kRecordShortcut.text, "taken"), "[hotkey] Ctrl+Shift+R failed: taken");
}

TEST(PagePolicy, NavigationStaysOnTheOrigin) {
  using shell::Navigation;
  const std::string origin = "http://127.0.0.1:4000";
  struct Case {
    const char* uri;
    bool new_window;
    bool gesture;
    Navigation expected;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4000/?token=abc", false, false, Navigation::Load},
      {"http://127.0.0.1:4000/#/widget", false, false, Navigation::Load},
      {"http://127.0.0.1:4000", false, false, Navigation::Load},
      {"about:blank", false, false, Navigation::Load},
      {"http://127.0.0.1:40001/", false, false, Navigation::Refuse},
      {"http://127.0.0.1:4000@evil.example/", false, true, Navigation::OpenExternally},
      {"https://docs.example/help", false, true, Navigation::OpenExternally},
      {"https://docs.example/help", false, false, Navigation::Refuse},  // a script, not the user
      {"https://docs.example/help", true, false, Navigation::OpenExternally},
      {"mailto:team@example.com", true, false, Navigation::OpenExternally},
      {"http://127.0.0.1:4000/other", true, true, Navigation::Refuse},
      {"file:///etc/passwd", false, true, Navigation::Refuse},
      {"javascript:alert(1)", true, true, Navigation::Refuse},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell::decide_navigation(origin, c.uri, c.new_window, c.gesture), c.expected) << c.uri;
  EXPECT_FALSE(shell::is_on_origin(origin, "http://127.0.0.1:4000.evil.example/"));
}

}  // namespace
}  // namespace sonvale
