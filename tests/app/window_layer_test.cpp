// The window layer is a module opened only with a display: a headless start
// maps none of the toolkit's libraries (nor the libraries opened at their
// first use). The program file carries its modules, so a copy of it alone (as
// an update leaves it) still has them, and a module that cannot be used is
// refused with the reason rather than run.
#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/program_files.h"
#include "rag/pdf/pdf_module.h"
#include "shell/native_module.h"
#include "support/bridge_client.h"
#include "support/fake_http_server.h"
#include "support/pdf_fixture.h"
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
    auto r = testing::ipc_request(l.port, l.token, "get_app_version");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(unwanted_mappings(app.pid()), std::vector<std::string>{});
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(), 0);
  }
}

// The names of an ELF file's sections (none when it is not one).
std::vector<std::string> section_names(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  Elf64_Ehdr eh{};
  if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shstrndx >= eh.e_shnum)
    return {};
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  in.seekg(static_cast<std::streamoff>(eh.e_shoff));
  in.read(reinterpret_cast<char*>(sections.data()), static_cast<std::streamsize>(sections.size() * sizeof(Elf64_Shdr)));
  const Elf64_Shdr& names = sections[eh.e_shstrndx];
  std::string table(names.sh_size, '\0');
  in.seekg(static_cast<std::streamoff>(names.sh_offset));
  in.read(table.data(), static_cast<std::streamsize>(table.size()));
  if (!in) return {};
  std::vector<std::string> out;
  for (const auto& sh : sections)
    if (sh.sh_name < table.size()) out.emplace_back(table.c_str() + sh.sh_name);
  return out;
}

// The program as `cmake --install` puts it in `prefix`/bin.
fs::path install_program(const fs::path& prefix) {
  Child install({SONVALE_CMAKE_COMMAND, "--install", SONVALE_BUILD_DIR, "--prefix", prefix.string()}, {});
  while (install.read_line(std::chrono::seconds(120))) {
  }
  EXPECT_EQ(install.wait(std::chrono::seconds(120)), 0);
  return prefix / "bin" / "sonvale";
}

TEST(WindowLayer, TheInstalledProgramIsStripped) {
  testing::TempHome home;
  const fs::path installed = install_program(home.root() / "prefix");
  auto debug_sections = [](const fs::path& file) {
    std::vector<std::string> found;
    for (const auto& name : section_names(file))
      if (name.starts_with(".debug")) found.push_back(name);
    return found;
  };
  ASSERT_FALSE(section_names(installed).empty()) << installed;
  EXPECT_EQ(debug_sections(installed), std::vector<std::string>{});
  EXPECT_FALSE(debug_sections(SONVALE_BIN).empty()) << "the build's own copy keeps its debug information";
}

TEST(WindowLayer, AProgramFileAloneStillHasItsModules) {
  testing::TempHome install_home;
  // What an update leaves: the program file in a folder with nothing else,
  // and no lib/sonvale anywhere around it. Both the build's file and the
  // stripped one that an installation (and so a release) holds.
  const fs::path installed = install_program(install_home.root() / "prefix");
  const std::pair<const char*, fs::path> programs[] = {{"as built", SONVALE_BIN}, {"installed", installed}};
  for (const auto& [name, program] : programs) {
    SCOPED_TRACE(name);
    testing::TempHome home;
    const fs::path dir = home.root() / "alone" / "bin";
    fs::create_directories(dir);
    const fs::path exe = dir / "sonvale";
    std::error_code ec;
    fs::create_hard_link(program, exe, ec);
    if (ec) fs::copy_file(program, exe);
    ASSERT_FALSE(fs::exists(dir.parent_path() / "lib"));

    {
      SCOPED_TRACE("the PDF reader, headless");
      // The embedding model is never there: a PDF whose text was read fails
      // at the next step, the model, rather than at the reader.
      testing::FakeHttpServer models;
      models.set_handler([](const testing::RecordedRequest&) { return testing::FakeResponse::text(404, "no"); });
      auto env = home.env();
      env["SONVALE_EMBED_MODEL_BASE"] = models.url();
      env["DISPLAY"] = "";
      env["WAYLAND_DISPLAY"] = "";
      Child app({exe.string(), "--headless"}, env);
      auto l = testing::expect_ready(app);
      ASSERT_NE(l.port, 0);
      auto project =
          testing::ipc_request(l.port, l.token, "rag_create_project", Json{{"input", {{"name", "P"}}}}.dump());
      ASSERT_EQ(project.status, 200) << project.body;
      const std::string id = Json::parse(project.body)["id"];
      testing::write_text(home.home() / "doc.pdf", testing::one_page_pdf("Hello PDF"));
      auto r = testing::ipc_request(l.port, l.token, "rag_import_document",
                                    Json{{"projectId", id}, {"sourcePath", (home.home() / "doc.pdf").string()}}.dump());
      EXPECT_EQ(r.status, 400);
      EXPECT_NE(r.body.find("could not load the local RAG model"), std::string::npos) << r.body;
      const std::string maps = read_proc("/proc/" + std::to_string(app.pid()) + "/maps");
      EXPECT_NE(maps.find("/memfd:sonvale-pdf.so"), std::string::npos);
      EXPECT_NE(maps.find("libpoppler"), std::string::npos);
      app.signal(SIGTERM);
      EXPECT_EQ(app.wait(), 0);
    }
    {
      SCOPED_TRACE("the window layer, with a display");
      auto env = home.env();
      // A display that is never reached: the module is loaded and run, and it
      // is the toolkit inside it that finds no display.
      env["DISPLAY"] = ":97";
      env["WAYLAND_DISPLAY"] = "";
      // Standard error joins standard output, which the test reads.
      Child app({"/bin/sh", "-c", "exec \"$0\" 2>&1", exe.string()}, env);
      std::string out;
      while (auto line = app.read_line(std::chrono::seconds(30))) out += *line + "\n";
      EXPECT_EQ(app.wait(), 1) << out;
      EXPECT_NE(out.find("[shell] cannot open the display"), std::string::npos) << out;
      EXPECT_EQ(out.find("the window layer"), std::string::npos) << out;
      EXPECT_EQ(out.find("ready "), std::string::npos) << out;
    }
  }
}

TEST(WindowLayer, AnUnusableModuleIsRefusedWithTheReason) {
  struct Case {
    const char* name;
    std::string image;
    const char* expected;
  };
  const Case cases[] = {
      {"empty", "", "cannot be used: "},
      {"not a library", "not an ELF file\n", "cannot be used: "},
      // A sound module of the program, but not this one.
      {"another module", std::string(rag::pdf_module_image()), "it has no sonvale_shell_module entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = shell::load_shell_module(c.image);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.expected), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find("start with --headless"), std::string::npos) << r.error().text();
  }
}

TEST(WindowLayer, AModuleOfAnotherBuildIsRefused) {
  auto lib = paths::open_embedded_library(rag::kPdfModuleFile, rag::pdf_module_image());
  ASSERT_NE(lib.handle, nullptr) << lib.failure;
  EXPECT_TRUE(paths::module_table<SonvalePdfModule>(lib, rag::kPdfModuleEntry, rag::kPdfModuleInterface));
  auto other = paths::module_table<SonvalePdfModule>(lib, rag::kPdfModuleEntry, rag::kPdfModuleInterface + 1);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().text().find("it belongs to another build"), std::string::npos) << other.error().text();
}

}  // namespace
}  // namespace sonvale
