// The runtime installer against a fake GitHub and a fake download host, with
// archives made here: good ones with links inside, unsafe ones, one without
// the executable, and digests in upper case and wrong.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <future>

#include "archive_builder.h"
#include "engine_fixture.h"

namespace sonvale::testing {
namespace {

namespace fs = std::filesystem;
using ai::LocalEngine;
using namespace std::chrono_literals;

// Runs the engine installer end to end: a test builds a tar archive, a local server publishes it
// in a release listing with its digest, and the installer looks up, downloads, verifies and
// unpacks it into a temporary home. The tests then compare the error text, the files left on disk,
// the recorded progress events and the requests the server saw. The handler must be in place
// before an install starts, and a test that installs repeatedly clears the runtime folder or the
// event list where leftovers would affect the next result.
std::string sha256_hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::string upper(std::string s) {
  // std::toupper takes an int that must fit an unsigned char, so a negative char has to be cast
  // first.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Entry order matters: a hard link may name only an entry already unpacked, so libggml.so.1 comes
// before its copy. Hard link targets are read from the root of the archive, symbolic link targets
// from the link's own folder. bin/lib-again goes through bin/up to the root and ends at
// lib/ollama, so it stays inside.
const std::vector<TarEntry> kGoodTree = {
    TarEntry::dir("bin"),
    TarEntry::file("bin/ollama", "#!/bin/sh\necho fake\n", 0755),
    TarEntry::dir("lib/ollama"),
    TarEntry::file("lib/ollama/libggml.so.1", "lib"),
    TarEntry::symlink("lib/ollama/libggml.so", "libggml.so.1"),
    TarEntry::symlink("bin/libs", "../lib/ollama"),
    TarEntry::hardlink("lib/ollama/libggml-copy.so", "lib/ollama/libggml.so.1"),
    // A chain of links that climbs only as far as the tree's own root.
    TarEntry::symlink("bin/up", ".."),
    TarEntry::symlink("bin/lib-again", "up/lib/ollama/../ollama"),
};

// u1/u2/.../u6/up leads back to the root of the tree: harmless alone, but a
// second link that climbs through it leaves the tree.
const std::string kDeep = "u1/u2/u3/u4/u5/u6";
// With kChainToHome as the target, the path looks harmless when read as plain names: from bin it
// goes up one level, down seven and up five, ending at u1/u2/victim. Followed on disk, "up" jumps
// back to the root and the five steps then leave the tree. Only a check that resolves links on the
// way can tell the two apart.
std::vector<TarEntry> chained_link_out(const std::string& exe_target) {
  return {TarEntry::dir(kDeep), TarEntry::symlink(kDeep + "/up", "../../../../../.."), TarEntry::dir("bin"),
          TarEntry::symlink("bin/ollama", exe_target)};
}
// From the runtime's folder (or its staging folder beside it), five steps up
// lead to the home folder.
const std::string kChainToHome = "../" + kDeep + "/up/../../../../../victim";

class InstallerTest : public EngineTest {
 protected:
  // Serves a release with `assets` (name -> {file bytes, digest text or none})
  // and the files under /dl/.
  struct Asset {
    std::string name;
    std::string bytes;
    // The text goes into the release as given, with its algorithm prefix; without a value the
    // release has no digest key at all.
    std::optional<std::string> digest;
  };
  // The assets are kept in the fixture because the handler reads them at each request, long after
  // this call has returned. Calling it again replaces both the assets and the handler.
  void serve(std::vector<Asset> assets) {
    assets_ = std::move(assets);
    server.set_handler([this](const RecordedRequest& r) {
      if (r.target == "/repos/ollama/ollama/releases/latest") {
        Json release = {{"tag_name", "v0.0.1"}, {"assets", Json::array()}};
        for (const auto& a : assets_) {
          // The download address leads back to this same server, so both steps of an install show
          // up in its request list.
          Json j = {{"name", a.name}, {"browser_download_url", server.url("/dl/" + a.name)}};
          if (a.digest) j["digest"] = *a.digest;
          release["assets"].push_back(j);
        }
        return FakeResponse::json(200, release.dump());
      }
      for (const auto& a : assets_)
        if (r.target == "/dl/" + a.name) return FakeResponse::text(200, a.bytes, "application/octet-stream");
      return FakeResponse::text(404, "");
    });
  }
  // Returns the archive as bytes, so that a test can serve and hash exactly the same data. Each
  // call overwrites the previous archive of that kind.
  std::string archive_bytes(const std::vector<TarEntry>& entries, bool zstd = true) {
    fs::path p = home.tmp() / (zstd ? "a.tar.zst" : "a.tgz");
    fs::create_directories(p.parent_path());
    write_tar(p, zstd, entries);
    return read_text(p);
  }
  // The base parameters point the release lookup at a port meant to refuse; here it goes to the
  // fake server. Fixing the machine makes the installer ask for the amd64 archives whatever
  // processor runs the tests.
  LocalEngine::Params install_params() {
    auto p = params();
    p.github_api_base = server.url();
    p.machine = "x86_64";
    return p;
  }
  // Events are compared as serialized text, so the order of the keys is checked along with their
  // values.
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    for (const auto& e : events.named("engine:progress")) out.push_back(e.dump());
    return out;
  }
  fs::path runtime() { return home.data_home() / "sonvale/engine/runtime"; }

  FakeHttpServer server;
  std::vector<Asset> assets_;
};

TEST_F(InstallerTest, InstallsTheVerifiedArchive) {
  auto bytes = archive_bytes(kGoodTree);
  // The gzip archive is listed first with unusable contents, so the install succeeds only if zstd
  // is preferred whatever the order. The upper-case digest shows that letter case is ignored in
  // the comparison.
  serve({{"ollama-linux-amd64.tgz", "not used", "sha256:00"},
         {"ollama-linux-amd64.tar.zst", bytes, "sha256:" + upper(sha256_hex(bytes))}});
  LocalEngine engine(install_params());
  auto st = engine.install(app);
  ASSERT_TRUE(st) << st.error().text();

  struct stat s {};
  ASSERT_EQ(::stat((runtime() / "bin/ollama").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0755u);
  // Reads through the symbolic link, so this fails if the link was stored but its target is
  // missing.
  EXPECT_EQ(read_text(runtime() / "lib/ollama/libggml.so"), "lib");
  EXPECT_EQ(fs::read_symlink(runtime() / "bin/libs"), "../lib/ollama");
  EXPECT_EQ(read_text(runtime() / "lib/ollama/libggml-copy.so"), "lib");
  EXPECT_FALSE(fs::exists(runtime() / "ollama.tar.zst.partial"));
  EXPECT_FALSE(fs::exists(runtime().parent_path() / "runtime.staging"));
  const auto n = std::to_string(bytes.size());
  // The archive is far below a megabyte, so the download yields one event, at its full length.
  // Extraction repeats those byte counts, and the end is reported as 1 of 1.
  EXPECT_EQ(progress(), (std::vector<std::string>{
                            R"({"kind":"engine","label":"downloading tar.zst","downloaded":)" + n + R"(,"total":)" + n + "}",
                            R"({"kind":"engine","label":"extrayendo","downloaded":)" + n + R"(,"total":)" + n + "}",
                            R"({"kind":"engine","label":"done","downloaded":1,"total":1})"}));
  auto reqs = server.requests();
  // One request for the release and one for the archive; the gzip asset is never fetched.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("User-Agent"), "sonvale");
  EXPECT_EQ(reqs[1].target, "/dl/ollama-linux-amd64.tar.zst");

  // Installed: the next install returns at once, and the engine finds it.
  events.list.clear();
  ASSERT_TRUE(engine.install(app));
  EXPECT_TRUE(progress().empty());
  // The count is still the two requests of the first install: the second did not even look up the
  // release.
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(engine.status().dump(), R"({"state":"installed","models":[]})");
}

TEST_F(InstallerTest, FallsBackToTheGzipArchive) {
  auto bytes = archive_bytes(kGoodTree, /*zstd=*/false);
  serve({{"ollama-linux-amd64.tgz", bytes, "sha256:" + sha256_hex(bytes)}});
  LocalEngine engine(install_params());
  ASSERT_TRUE(engine.install(app));
  EXPECT_TRUE(fs::exists(runtime() / "bin/ollama"));
  // The label names the kind of archive that was chosen, which shows that the fallback was taken.
  EXPECT_EQ(Json::parse(progress().front())["label"], "downloading tgz");
}

TEST_F(InstallerTest, RefusedArchivesLeaveNothingInstalled) {
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::string error;
  };
  const std::string unsafe = "unsafe path in Ollama tar.zst";
  // Puts a valid executable first, so that a refusal can come only from the extra entries and not
  // from a missing bin/ollama.
  auto with_exe = [](std::vector<TarEntry> extra) {
    std::vector<TarEntry> v = {TarEntry::file("bin/ollama", "x", 0755)};
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  };
  // Several links pass when read as plain names and fail when followed. For lib/out,
  // "up/../victim" reads as lib/victim, but lib/up is the root, so the next step leaves the tree.
  // For a/out, "../top/.." reads as the root, but top is the root already, so the last step goes
  // above it. Writing through a link is refused even when the link stays inside. In the last case
  // a longer file name and a folder named ollama do not count as the executable.
  const std::vector<Case> cases = {
      {"parent step", with_exe({TarEntry::file("../x", "escape")}), unsafe},
      {"parent step inside", with_exe({TarEntry::file("lib/../../x", "escape")}), unsafe},
      {"absolute path", with_exe({TarEntry::file("/tmp/sonvale-escape", "escape")}), unsafe},
      {"link climbing out", with_exe({TarEntry::symlink("lib/out", "../../..")}), unsafe},
      {"absolute link", with_exe({TarEntry::symlink("lib/out", "/etc")}), unsafe},
      {"write through an inside link", with_exe({TarEntry::dir("lib"), TarEntry::symlink("alias", "lib"),
                                                  TarEntry::file("alias/x", "through")}),
       unsafe},
      {"hard link to a later entry", with_exe({TarEntry::hardlink("a", "b"), TarEntry::file("b", "b")}), unsafe},
      {"hard link out", with_exe({TarEntry::hardlink("a", "../../etc/passwd")}), unsafe},
      {"fifo", with_exe({TarEntry::fifo("pipe")}), unsafe},
      {"chain of links out", chained_link_out(kChainToHome), unsafe},
      {"chain of links out beside the executable",
       with_exe({TarEntry::symlink("lib/up", ".."), TarEntry::symlink("lib/out", "up/../victim")}), unsafe},
      {"link through a link to the root", with_exe({TarEntry::symlink("top", "."), TarEntry::symlink("a/out", "../top/..")}),
       unsafe},
      {"links in a loop", with_exe({TarEntry::symlink("a", "b"), TarEntry::symlink("b", "a")}), unsafe},
      {"no executable", {TarEntry::file("bin/ollama-helper", "x", 0755), TarEntry::dir("ollama")},
       "the Ollama executable was not found inside the archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the whole engine folder, staging area included, so nothing from one case can satisfy
    // or spoil the checks of the next.
    fs::remove_all(runtime().parent_path());
    auto bytes = archive_bytes(c.entries);
    // The digest is right, so the archive passes verification and the refusal comes from unpacking
    // it.
    serve({{"ollama-linux-amd64.tar.zst", bytes, "sha256:" + sha256_hex(bytes)}});
    LocalEngine engine(install_params());
    auto st = engine.install(app);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    // The executable is a valid first entry in most cases, so its absence shows that a refused
    // archive is dropped whole, not left half installed.
    EXPECT_FALSE(fs::exists(runtime() / "bin/ollama"));
    EXPECT_FALSE(fs::exists(runtime().parent_path() / "runtime.staging"));
    EXPECT_FALSE(fs::exists(runtime() / "ollama.tar.zst.partial"));
    EXPECT_FALSE(fs::exists(home.root() / "x"));
    EXPECT_FALSE(fs::exists("/tmp/sonvale-escape"));
    EXPECT_EQ(engine.status()["state"], "notInstalled");
  }
}

// The archive's executable is a link that leads, through another link of
// the tree, to a private file of the user: the install must neither make it
// executable nor leave it for the engine to run.
TEST_F(InstallerTest, AChainOfLinksNeverReachesAFileOutside) {
  const fs::path victim = home.home() / "victim";
  // The victim is a script that creates this file, so its presence would prove that the script
  // ran.
  const fs::path ran = home.root() / "victim-ran";
  write_text(victim, "#!/bin/sh\ntouch '" + ran.string() + "'\n");
  // Without any execute bit, a change of mode made through the link would show in the permissions
  // compared below.
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
  auto bytes = archive_bytes(chained_link_out(kChainToHome));
  serve({{"ollama-linux-amd64.tar.zst", bytes, "sha256:" + sha256_hex(bytes)}});
  LocalEngine engine(install_params());
  auto st = engine.install(app);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "unsafe path in Ollama tar.zst");
  EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(runtime() / "ollama.tar.zst.partial"));
  // The refused install left nothing at the executable's place, so the start fails before there is
  // a path to check.
  EXPECT_EQ(engine.start(app).error().text(), "engine not installed");

  // The same link found in place (left by an older install, or put there):
  // the engine runs nothing through it, even an executable file.
  fs::permissions(victim, fs::perms::owner_all);
  fs::create_directories(runtime() / kDeep);
  fs::create_directory_symlink("../../../../../..", runtime() / kDeep / "up");
  fs::create_directories(runtime() / "bin");
  fs::create_symlink(kChainToHome, runtime() / "bin/ollama");
  ASSERT_TRUE(fs::exists(runtime() / "bin/ollama"));  // it does reach the file
  // The error differs from the one above: the link now counts as an installed engine, and it is
  // the check at launch that stops it.
  EXPECT_EQ(engine.start(app).error().text(), "the engine executable is not a regular file inside its folder");
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(InstallerTest, ArchivesAboveTheLimitsStop) {
  const fs::path archive = home.tmp() / "big.tar.zst";
  fs::create_directories(home.tmp());
  // Three entries, the folder included, and 5 + 6 = 11 bytes of contents.
  write_tar(archive, true, {TarEntry::file("a", "12345"), TarEntry::file("b", "123456"), TarEntry::dir("c")});
  struct Case {
    ai::local_engine::UnpackLimits limits;
    bool ok;
  };
  // Each limit is the entry count, then the total bytes, and both are inclusive: {3, 11} fits
  // exactly, {2, 11} is one entry short and {3, 10} one byte short.
  const Case cases[] = {{{3, 11}, true}, {{2, 11}, false}, {{3, 10}, false}};
  for (const auto& c : cases) {
    const fs::path dest = home.root() / "unpacked";
    fs::remove_all(dest);
    fs::create_directories(dest);
    auto st = ai::local_engine::unpack_archive(archive, ai::local_engine::ArchiveKind::TarZst, dest, c.limits);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) EXPECT_EQ(st.error().text(), "Ollama archive too large");
  }
  EXPECT_EQ(ai::local_engine::unpack_archive(home.root() / "missing.tar.zst", ai::local_engine::ArchiveKind::TarZst,
                                             home.root())
                .error()
                .text(),
            "open archive: No such file or directory");
}

TEST_F(InstallerTest, AWrongDigestRemovesTheDownload) {
  auto bytes = archive_bytes(kGoodTree);
  // Has the length and characters of a real SHA-256 in hex, so it fails in the comparison and not
  // for its form.
  const std::string published(64, 'a');
  serve({{"ollama-linux-amd64.tar.zst", bytes, "sha256:" + published}});
  LocalEngine engine(install_params());
  auto st = engine.install(app);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            fmt::format("Wrong SHA-256 for the engine: expected {}, got {}", published, sha256_hex(bytes)));
  EXPECT_FALSE(fs::exists(runtime() / "ollama.tar.zst.partial"));
  // Not even the folder for the executable appears, so nothing of the unverified archive was put
  // in place.
  EXPECT_FALSE(fs::exists(runtime() / "bin"));
}

TEST_F(InstallerTest, ReleaseProblems) {
  struct Case {
    const char* name;
    std::vector<Asset> assets;
    std::string machine;
    std::string error;
  };
  // When neither kind of archive is listed, the error names the zstd one. The machine name is
  // mapped to the name used in the assets, aarch64 to arm64. The riscv64 case has no assets
  // either, yet the error is about the processor, so that problem is reported ahead of a missing
  // archive.
  const std::vector<Case> cases = {
      {"no Linux archive", {{"ollama-darwin.tgz", "", "sha256:00"}, {"ollama-linux-amd64.zip", "", "sha256:00"}},
       "x86_64", "la release actual de Ollama no contiene ollama-linux-amd64.tar.zst"},
      {"other processor's archive only", {{"ollama-linux-amd64.tar.zst", "", "sha256:00"}}, "aarch64",
       "la release actual de Ollama no contiene ollama-linux-arm64.tar.zst"},
      {"no digest", {{"ollama-linux-amd64.tar.zst", "", std::nullopt}}, "x86_64",
       "GitHub did not publish the engine SHA-256 for Linux"},
      {"another digest", {{"ollama-linux-amd64.tar.zst", "", "md5:00"}}, "x86_64",
       "GitHub did not publish the engine SHA-256 for Linux"},
      {"processor without a build", {}, "riscv64", "no Ollama build for this processor: riscv64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.assets);
    auto p = install_params();
    p.machine = c.machine;
    // The machine is part of the parameters, so each case needs an engine of its own.
    LocalEngine engine(p);
    EXPECT_EQ(engine.install(app).error().text(), c.error);
  }

  server.set_handler([](const RecordedRequest&) { return FakeResponse::text(403, "rate limited"); });
  LocalEngine engine(install_params());
  EXPECT_EQ(engine.install(app).error().text(), "release lookup http: 403 Forbidden");
  server.set_handler([](const RecordedRequest&) { return FakeResponse::json(200, R"({"assets":[{"name":1}]})"); });
  // The asset's name is a number where text is expected. Only the prefix is compared, since the
  // rest is the detail of the parsing error.
  EXPECT_EQ(engine.install(app).error().text().rfind("release metadata: ", 0), 0u);

  auto p = install_params();
  // The address is refused for its scheme before any connection: names under .invalid never
  // resolve, so an attempt would have ended in a different error.
  p.github_api_base = "http://example.invalid";
  LocalEngine plain(p);
  EXPECT_EQ(plain.install(app).error().text(),
            "release lookup: refusing plain http to http://example.invalid/repos/ollama/ollama/releases/latest");
}

TEST_F(InstallerTest, DownloadsFollowRedirectsOnlyToSafeHosts) {
  server.set_handler([this](const RecordedRequest& r) {
    if (r.target == "/repos/ollama/ollama/releases/latest")
      return FakeResponse::json(200, Json{{"assets", {{{"name", "ollama-linux-amd64.tar.zst"},
                                                         {"browser_download_url", server.url("/dl/moved")},
                                                         {"digest", "sha256:00"}}}}}
                                         .dump());
    // The target is plain http on another host. The redirect is not followed, so the 302 itself
    // becomes the result of the download, and the placeholder digest is never compared.
    return FakeResponse::text(302, "").with_header("Location", "http://example.invalid/ollama.tar.zst");
  });
  LocalEngine engine(install_params());
  EXPECT_EQ(engine.install(app).error().text(), "download http: 302 Found");
}

// About one event per megabyte: the first when more than 999,999 bytes came
// since the last one, and a last one at the announced length.
TEST_F(InstallerTest, ProgressAboutOncePerMegabyte) {
  // The digest served for this payload is correct, so the download runs to its end and passes
  // verification, and the install fails only when the bytes are read as an archive.
  const std::string payload(2500000, 'z');
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced);
    events.list.clear();
    server.set_handler([&](const RecordedRequest& r) {
      if (r.target == "/repos/ollama/ollama/releases/latest")
        return FakeResponse::json(200, Json{{"assets", {{{"name", "ollama-linux-amd64.tar.zst"},
                                                           {"browser_download_url", server.url("/dl/x.tar.zst")},
                                                           {"digest", "sha256:" + sha256_hex(payload)}}}}}
                                           .dump());
      std::vector<std::string> pieces;
      // Cuts the payload into 25 pieces, sent with short pauses, so that the installer sees the
      // data arrive gradually.
      for (size_t i = 0; i < payload.size(); i += 100000) pieces.push_back(payload.substr(i, 100000));
      FakeResponse resp = FakeResponse::stream(pieces, 5ms, "application/octet-stream");
      // With a content length the total is known from the start; without one the events carry a
      // total of 0.
      if (announced) resp.framing = FakeResponse::Framing::ContentLength;
      return resp;
    });
    LocalEngine engine(install_params());
    auto st = engine.install(app);
    ASSERT_FALSE(st);  // not an archive
    EXPECT_EQ(st.error().text().rfind("read tar.zst: ", 0), 0u) << st.error().text();
    EXPECT_FALSE(fs::exists(runtime() / "ollama.tar.zst.partial"));
    // How the pieces are cut on the way depends on the machine's load, so
    // this holds the rule rather than fixed counts: more than 999,999 bytes
    // between events, and a last one at the announced length.
    auto seen = events.named("engine:progress");
    ASSERT_GE(seen.size(), 2u);
    // At most two events more than 999,999 bytes apart fit in 2,500,000 bytes. Extraction adds
    // one, which makes 3, and a known length adds the closing download event, which makes 4.
    ASSERT_LE(seen.size(), announced ? 4u : 3u);
    uint64_t last = 0;
    // Stops before the last event, which belongs to extraction and is checked after the loop.
    for (size_t i = 0; i + 1 < seen.size(); ++i) {
      EXPECT_EQ(seen[i]["label"], "downloading tar.zst");
      EXPECT_EQ(seen[i]["total"], announced ? 2500000 : 0);
      const uint64_t d = seen[i]["downloaded"].get<uint64_t>();
      // The closing event is exempt because it may follow soon after another: after one at
      // 2,000,000, only 500,000 bytes remain.
      if (!(announced && d == 2500000)) EXPECT_GT(d - last, 999999u);
      last = d;
    }
    if (announced) EXPECT_EQ(last, 2500000u);
    // Extraction reports the bytes really received, even when the length was not announced and the
    // total stays 0.
    EXPECT_EQ(seen.back().dump(), std::string(R"({"kind":"engine","label":"extrayendo","downloaded":2500000,"total":)") +
                                      (announced ? "2500000" : "0") + "}");
  }
}

TEST_F(InstallerTest, ASystemInstallIsUsedInPlace) {
  const fs::path system = home.root() / "usr/bin/ollama";
  write_text(system, "#!/bin/sh\n");
  fs::permissions(system, fs::perms::owner_all);
  auto p = install_params();
  // The first place does not exist, so the probe has to go on to the second.
  p.system_places = {home.root() / "missing/ollama", system};
  LocalEngine engine(p);
  ASSERT_TRUE(engine.install(app));
  EXPECT_EQ(progress(), std::vector<std::string>{
                            R"({"kind":"engine","label":"system install detected","downloaded":1,"total":1})"});
  // No request at all, not even for the release, and no copy is made in the runtime folder.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(runtime() / "bin/ollama"));
}

TEST_F(InstallerTest, OverlappingInstallsDownloadOnce) {
  auto bytes = archive_bytes(kGoodTree);
  serve({{"ollama-linux-amd64.tar.zst", bytes, "sha256:" + sha256_hex(bytes)}});
  LocalEngine engine(install_params());
  // Both threads call the same engine. Whichever comes second must also report success, without a
  // download of its own.
  auto a = std::async(std::launch::async, [&] { return engine.install(app); });
  auto b = std::async(std::launch::async, [&] { return engine.install(app); });
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  size_t downloads = 0;
  // Counts only the archive requests; how many release lookups were made is left open.
  for (const auto& r : server.requests()) downloads += r.target.starts_with("/dl/") ? 1 : 0;
  EXPECT_EQ(downloads, 1u);
}

}  // namespace
}  // namespace sonvale::testing
