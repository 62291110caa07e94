// The window layer is a module opened only with a display: a headless start
// maps none of the toolkit's libraries (nor the libraries opened at their
// first use), and a display start whose module is missing or unusable says
// so and ends, rather than crashing.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/bridge_client.h"
#include "support/process.h"
#include "support/temp_home.h"

namespace sonvale {
namespace {

namespace fs = std::filesystem;
using testing::Child;

// What a headless start must not map: the libraries only the window layer
// needs, and those opened at their first use (the PDF reader, ONNX Runtime),
// as they appear in a mapped file's name.
constexpr const char* kNotAtStart[] = {"libgtk-3",       "libgdk-3",        "libwebkit2gtk",  "libjavascriptcoregtk",
                                       "libayatana-appindicator", "libkeybinder", "libnotify", "sonvale-gtk.so",
                                       "libpoppler",     "sonvale-pdf.so",  "libonnxruntime"};

// A /proc file whole (its size reads as 0, so it is read to its end).
std::string read_proc(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> unwanted_mappings(pid_t pid) {
  std::vector<std::string> found;
  const std::string maps = read_proc("/proc/" + std::to_string(pid) + "/maps");
  EXPECT_NE(maps.find("sonvale"), std::string::npos) << "the maps could not be read";
  for (const char* lib : kNotAtStart)
    if (maps.find(lib) != std::string::npos) found.emplace_back(lib);
  return found;
}

TEST(WindowLayer, HeadlessStartMapsNoToolkitOrLazyLibrary) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* display;
  };
  const Case cases[] = {
      {"--headless beside a display", {"--headless"}, ":0"},
      {"no display at all", {}, ""},
  };
  testing::TempHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = home.env();
    env["DISPLAY"] = c.display;
    env["WAYLAND_DISPLAY"] = "";
    std::vector<std::string> argv{SONVALE_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child app(argv, env);
    auto l = testing::expect_ready(app);
    ASSERT_NE(l.port, 0);
    EXPECT_EQ(unwanted_mappings(app.pid()), std::vector<std::string>{});
    // Serving a page and a command loads nothing more of it.
    auto r = testing::http_request(l.port, "POST", "/ipc/get_app_version", {{"Authorization", "Bearer " + l.token}},
                                   "{}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(unwanted_mappings(app.pid()), std::vector<std::string>{});
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(), 0);
  }
}

// The path of a library that the program maps anyway, read from this test's
// own maps.
std::string loaded_library(const std::string& name) {
  const std::string maps = read_proc("/proc/self/maps");
  auto at = maps.find(name);
  if (at == std::string::npos) return {};
  auto start = maps.rfind(' ', at) + 1;
  return maps.substr(start, maps.find('\n', at) - start);
}

// A copy of the executable in a folder of its own, so that the module beside
// it is whatever the test puts there.
fs::path program_copy(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path exe = dir / "sonvale";
  std::error_code ec;
  fs::create_hard_link(SONVALE_BIN, exe, ec);
  if (ec) fs::copy_file(SONVALE_BIN, exe);
  return exe;
}

TEST(WindowLayer, DisplayStartWithoutAUsableModuleSaysWhyAndEnds) {
  const std::string cxx_runtime = loaded_library("libstdc++.so");
  ASSERT_FALSE(cxx_runtime.empty());
  struct Case {
    const char* name;
    std::function<void(const fs::path& module)> make;
    const char* expected;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, "the window layer was not found"},
      {"not a library", [](const fs::path& m) { testing::write_text(m, "not an ELF file\n"); },
       "cannot be used: "},
      {"a library without the entry", [&](const fs::path& m) { fs::create_symlink(cxx_runtime, m); },
       "it has no sonvale_shell_module entry"},
  };
  testing::TempHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = home.root() / "bin" / c.name;
    const fs::path exe = program_copy(dir);
    c.make(dir / "sonvale-gtk.so");
    auto env = home.env();
    // A display that is never reached: the module is refused before the
    // toolkit would try to open it.
    env["DISPLAY"] = ":97";
    env["WAYLAND_DISPLAY"] = "";
    // Standard error joins standard output, which the test reads.
    Child app({"/bin/sh", "-c", "exec \"$0\" 2>&1", exe.string()}, env);
    std::string out;
    while (auto line = app.read_line(std::chrono::seconds(30))) out += *line + "\n";
    EXPECT_EQ(app.wait(), 1) << out;
    EXPECT_NE(out.find(c.expected), std::string::npos) << out;
    EXPECT_NE(out.find("start with --headless"), std::string::npos) << out;
    EXPECT_EQ(out.find("ready "), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace sonvale
