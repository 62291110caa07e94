// Meeting content is private: what the program creates for it is owner-only
// (0700 folders, 0600 files) whatever the process's file-creation mask, and
// what already exists keeps its mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/fs_util.h"
#include "core/runtime.h"
#include "library/recordings.h"
#include "settings/paths.h"
#include "store_fixtures.h"

namespace sonvale {
namespace {

using namespace store_test;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

// A permissive mask for the test's duration, as a desktop session may set.
class OpenMask {
 public:
  OpenMask() : saved_(::umask(0)) {}
  ~OpenMask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST(PrivateFiles, TheHelperCreatesOwnerOnlyAndLeavesWhatExists) {
  testing::TempHome home;
  OpenMask mask;
  const fs::path deep = home.home() / "a/b/c";
  ASSERT_TRUE(fs_util::create_private_dirs(deep));
  for (const fs::path& p : {home.home() / "a", home.home() / "a/b", deep}) EXPECT_EQ(mode_of(p), 0700u) << p;
  // Existing folders keep their mode; only the missing level is made.
  ASSERT_EQ(::chmod((home.home() / "a").c_str(), 0755), 0);
  ASSERT_TRUE(fs_util::create_private_dirs(home.home() / "a/d"));
  EXPECT_EQ(mode_of(home.home() / "a"), 0755u);
  EXPECT_EQ(mode_of(home.home() / "a/d"), 0700u);
  testing::write_text(home.home() / "file", "x");
  EXPECT_EQ(error_of(fs_util::create_private_dirs(home.home() / "file/sub")), "Not a directory");

  {
    UniqueFd fd = fs_util::open_private(home.home() / "new.bin", O_WRONLY | O_CREAT | O_EXCL);
    ASSERT_TRUE(fd);
  }
  EXPECT_EQ(mode_of(home.home() / "new.bin"), 0600u);
  ASSERT_EQ(::chmod((home.home() / "new.bin").c_str(), 0644), 0);
  { UniqueFd fd = fs_util::open_private(home.home() / "new.bin", O_WRONLY | O_CREAT); }
  EXPECT_EQ(mode_of(home.home() / "new.bin"), 0644u);
}

TEST(PrivateFiles, TheLibraryIsCreatedOwnerOnly) {
  testing::TempHome home;
  OpenMask mask;
  auto db = Db::open();
  ASSERT_TRUE(db) << db.error().text();
  const fs::path data = home.home() / "Sonvale";
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "sonvale.db"), 0600u);
  // The database's journal files take the database's mode.
  for (const char* journal : {"sonvale.db-wal", "sonvale.db-shm", "sonvale.db-journal"})
    if (fs::exists(data / journal)) EXPECT_EQ(mode_of(data / journal), 0600u) << journal;

  auto rec = paths::ensure_recordings_dir();
  ASSERT_TRUE(rec);
  EXPECT_EQ(mode_of(*rec), 0700u);

  // A waveform cache: its folder and its entries.
  write_bytes(*rec / "r1.wav", wav_bytes({}, pcm16(std::vector<int16_t>(4800, 100))));
  Runtime rt;
  ASSERT_TRUE(recordings::get_waveform_peaks(rt, (*rec / "r1.wav").string(), 50));
  EXPECT_EQ(mode_of(*rec / ".waveforms"), 0700u);
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(*rec / ".waveforms")) {
    ++entries;
    EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
  }
  EXPECT_GT(entries, 0u);
}

TEST(PrivateFiles, ExistingFoldersAndDatabaseKeepTheirModes) {
  testing::TempHome home;
  OpenMask mask;
  const fs::path data = home.home() / "Sonvale";
  fs::create_directories(data / "Recordings");
  ::chmod(data.c_str(), 0755);
  ::chmod((data / "Recordings").c_str(), 0750);
  testing::write_text(data / "sonvale.db", "");
  ::chmod((data / "sonvale.db").c_str(), 0640);
  auto db = Db::open();
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE(paths::ensure_recordings_dir());
  EXPECT_EQ(mode_of(data), 0755u);
  EXPECT_EQ(mode_of(data / "Recordings"), 0750u);
  EXPECT_EQ(mode_of(data / "sonvale.db"), 0640u);
}

}  // namespace
}  // namespace sonvale
