// The desktop commands: text files, the opener's folders and links, start at
// login, notifications and the settings panes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/text_file.h"
#include "fixture.h"
#include "shell/autostart.h"

namespace sonvale {
namespace {

namespace fs = std::filesystem;
using testing::file_uri;
using testing::ShellFixture;
using testing::show;
using testing::write_text;

TEST(ReadTextFile, LimitsEncodingAndErrors) {
  ShellFixture f;
  const fs::path dir = f.home.root() / "docs";
  fs::create_directories(dir / "folder");
  write_text(dir / "exact.md", std::string(262144, 'a'));
  write_text(dir / "over.md", std::string(262145, 'a'));
  write_text(dir / "latin1.txt", "caf\xe9 cr\xe8me");
  write_text(dir / "empty.txt", "");
  write_text(dir / "bom.txt", "\xEF\xBB\xBFl\xC3\xADnea 1\r\nline 2\r\n");
  write_text(dir / "surrogate.txt", "\xED\xA0\x80");
  fs::create_symlink(dir / "gone.txt", dir / "dangling.txt");

  struct Case {
    const char* file;
    std::string expected;
  };
  const Case cases[] = {
      {"over.md", "err:file too large (262145 bytes, max 262144)"},
      {"latin1.txt", "err:stream did not contain valid UTF-8"},
      {"surrogate.txt", "err:stream did not contain valid UTF-8"},
      {"empty.txt", "ok:\"\""},
      {"missing.txt", "err:file does not exist"},
      {"dangling.txt", "err:file does not exist"},
      {"folder", "err:Is a directory"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(show(f.call("read_text_file", {{"path", (dir / c.file).string()}})), c.expected) << c.file;

  auto exact = f.call("read_text_file", {{"path", (dir / "exact.md").string()}});
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->get<std::string>().size(), 262144u);
  // The byte-order mark and the line endings stay as stored.
  auto bom = f.call("read_text_file", {{"path", (dir / "bom.txt").string()}});
  ASSERT_TRUE(bom);
  EXPECT_EQ(bom->get<std::string>(), "\xEF\xBB\xBFl\xC3\xADnea 1\r\nline 2\r\n");
}

TEST(ReadTextFile, ADeviceWithoutSizeIsNotReadForever) {
  auto r = read_text_file("/dev/zero", 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "file too large (1025 bytes, max 1024)");
}

TEST(Utf8, StrictForms) {
  struct Case {
    const char* bytes;
    bool valid;
  };
  const Case cases[] = {
      {"plain", true},          {"\xC3\xA9", true},          {"\xF0\x9F\x8E\x99", true},
      {"\xC0\xAF", false},      {"\xE0\x80\xAF", false},     {"\xF4\x90\x80\x80", false},
      {"\xC3", false},          {"\x80", false},             {"\xEF\xBF\xBF", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

TEST(OpenRecordingsFolder, ChecksTheIdBeforeBuildingAPath) {
  ShellFixture f;
  const fs::path rec = f.home.home() / "Sonvale" / "Recordings";
  for (const char* id : {"../secret", "a/b", "..", ".", "", "a\\b"}) {
    EXPECT_EQ(show(f.call("open_recordings_folder", {{"recordingId", id}})), "err:invalid recording id") << id;
  }
  EXPECT_TRUE(f.desktop->opened().empty());
  EXPECT_FALSE(fs::exists(rec));
}

TEST(OpenRecordingsFolder, OpensTheRecordingOrTheFolder) {
  ShellFixture f;
  const fs::path rec = f.home.home() / "Sonvale" / "Recordings";
  write_text(rec / "both.webm", "x");
  write_text(rec / "both.wav", "x");
  write_text(rec / "only.wav", "x");
  struct Case {
    Json args;
    fs::path expected;
  };
  const Case cases[] = {
      {Json::object(), rec},
      {{{"recordingId", nullptr}}, rec},
      {{{"recordingId", "both"}}, rec / "both.webm"},
      {{{"recordingId", "only"}}, rec / "only.wav"},
      {{{"recordingId", "unknown"}}, rec},
  };
  for (const auto& c : cases) EXPECT_EQ(show(f.call("open_recordings_folder", c.args)), "ok:null") << c.args;
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(file_uri(c.expected));
  EXPECT_EQ(f.desktop->opened(), expected);

  // The opener's failure is the command's failure.
  f.desktop->fail_with = "No application is registered as handling this file";
  EXPECT_EQ(show(f.call("open_recordings_folder")), "err:No application is registered as handling this file");
}

TEST(OpenFolderAndUrl, OnlyFoldersAndSafeAddresses) {
  ShellFixture f;
  const fs::path dir = f.home.root() / "a folder";
  fs::create_directories(dir);
  write_text(f.home.root() / "file.txt", "x");
  struct Case {
    const char* cmd;
    const char* key;
    std::string value;
    std::string expected;
    std::string opened;  // empty: nothing handed to the opener
  };
  const Case cases[] = {
      {"open_folder", "path", dir.string(), "ok:null", file_uri(dir)},
      {"open_folder", "path", "https://example.com/docs?a=1", "ok:null", "https://example.com/docs?a=1"},
      {"open_folder", "path", (f.home.root() / "file.txt").string(), "err:not an existing folder or an https address", ""},
      {"open_folder", "path", (f.home.root() / "missing").string(), "err:not an existing folder or an https address", ""},
      {"open_folder", "path", "http://example.com", "err:not an existing folder or an https address", ""},
      {"open_folder", "path", "", "err:not an existing folder or an https address", ""},
      {"open_url", "url", "https://example.com", "ok:null", "https://example.com"},
      {"open_url", "url", "mailto:team@example.com", "ok:null", "mailto:team@example.com"},
      {"open_url", "url", "file:///etc/passwd", "err:only http, https, mailto and tel addresses are opened", ""},
      {"open_url", "url", "javascript:alert(1)", "err:only http, https, mailto and tel addresses are opened", ""},
  };
  for (const auto& c : cases) {
    size_t before = f.desktop->opened().size();
    EXPECT_EQ(show(f.call(c.cmd, {{c.key, c.value}})), c.expected) << c.cmd << " " << c.value;
    auto opened = f.desktop->opened();
    if (c.opened.empty()) {
      EXPECT_EQ(opened.size(), before) << c.value;
    } else {
      ASSERT_EQ(opened.size(), before + 1) << c.value;
      EXPECT_EQ(opened.back(), c.opened);
    }
  }
}

TEST(OpenSystemSettings, SoundSettingsForTheThreeKinds) {
  ShellFixture f;
  for (const char* kind : {"microphone", "screen-recording", "system-audio"})
    EXPECT_EQ(show(f.call("open_system_settings", {{"settingsType", kind}})), "ok:true") << kind;
  EXPECT_EQ(f.desktop->settings_opened, 3);
  for (const char* kind : {"Microphone", "", "camera"})
    EXPECT_EQ(show(f.call("open_system_settings", {{"settingsType", kind}})), "ok:false") << kind;
  EXPECT_EQ(f.desktop->settings_opened, 3);
  f.desktop->settings_available = false;  // no settings program on this desktop
  EXPECT_EQ(show(f.call("open_system_settings", {{"settingsType", "microphone"}})), "ok:false");
}

TEST(AutoLaunch, WritesAndRemovesTheAutostartEntry) {
  ShellFixture f;
  const fs::path entry = f.home.home() / ".config" / "autostart" / "com.sonvale.app.desktop";
  ASSERT_EQ(show(f.call("set_auto_launch", {{"enabled", true}})), "ok:null");
  ASSERT_TRUE(fs::exists(entry));
  const std::string text = testing::read_text(entry);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\nName=Sonvale\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=" + autostart::exec_argument(autostart::current_executable()->string()) + "\n"),
            std::string::npos);
  EXPECT_EQ(show(f.call("set_auto_launch", {{"enabled", false}})), "ok:null");
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(show(f.call("set_auto_launch", {{"enabled", false}})), "ok:null");
  EXPECT_EQ(show(f.call("set_auto_launch", {{"enabled", "yes"}})),
            "err:invalid args `enabled` for command `set_auto_launch`: invalid type: string \"yes\", expected a boolean");
}

TEST(AutoLaunch, ExecArgumentQuoting) {
  struct Case {
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"/usr/bin/sonvale", "/usr/bin/sonvale"},
      {"/opt/My Apps/sonvale", "\"/opt/My Apps/sonvale\""},
      {"/opt/100%/sonvale", "/opt/100%%/sonvale"},
      {"/opt/$x/a\"b", "\"/opt/\\\\$x/a\\\\\"b\""},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
  };
  for (const auto& c : cases) EXPECT_EQ(autostart::exec_argument(c.path), c.expected) << c.path;
}

TEST(Notifications, HandedToTheNotifierWithBothTexts) {
  ShellFixture f;
  // Without a display there is no notifier: nothing is shown, and that is no error.
  EXPECT_EQ(show(f.call("show_notification", {{"title", "Saved"}, {"body", "Meeting <b>notes</b>"}})), "ok:null");
  std::vector<std::pair<std::string, std::string>> seen;
  f.desktop->set_notifier([&](const std::string& t, const std::string& b) -> Status {
    seen.emplace_back(t, b);
    return {};
  });
  EXPECT_EQ(show(f.call("show_notification", {{"title", "Saved"}, {"body", "Meeting <b>notes</b>"}})), "ok:null");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second, "Meeting <b>notes</b>");
  EXPECT_EQ(show(f.call("show_notification", {{"title", "Saved"}})),
            "err:invalid args `body` for command `show_notification`: command show_notification missing required key body");
  EXPECT_EQ(seen.size(), 1u);
}

TEST(AppVersion, IsTheContextVersion) {
  ShellFixture f;
  EXPECT_EQ(show(f.call("get_app_version")), "ok:\"0.9.0\"");
}

}  // namespace
}  // namespace sonvale
