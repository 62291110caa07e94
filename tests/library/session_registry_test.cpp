// The session registry and the streamed file's header.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "library/recording_sessions.h"
#include "library/wav.h"
#include "settings/paths.h"
#include "store_fixtures.h"

namespace sonvale {
namespace {

using namespace store_test;

// Checks the session registry and the header rewrite without going through the recording service.
// `make_session` writes a WAV file that is only a header, opens it for reading and writing, and
// gives the descriptor to a shared session. Ownership drives the registry tests: an id stays in
// use while somebody holds its session or a claim, even after it has left the registry. The header
// test works on the locked writer and reads the file back after each step.
std::shared_ptr<Session> make_session(const fs::path& path, const std::string& id) {
  auto h = canonical_wav_header(48000, 1, 0);
  write_bytes(path, std::string(h.begin(), h.end()));
  return std::make_shared<Session>(id, path, UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC)));
}

TEST(Sessions, RegistryOperations) {
  testing::TempHome home;
  RecordingSessions reg;
  EXPECT_EQ(must(reg.count()), 0u);
  EXPECT_EQ(must(reg.take("none")), nullptr);
  EXPECT_EQ(must(reg.get("none")), nullptr);

  auto a = make_session(home.tmp() / "a.wav", "a");
  auto a2 = make_session(home.tmp() / "a2.wav", "a");
  ASSERT_TRUE(reg.insert(a));
  EXPECT_EQ(must(reg.get("a")), a);
  ASSERT_TRUE(reg.insert(a2));  // same id: replaces
  EXPECT_EQ(must(reg.count()), 1u);
  EXPECT_EQ(must(reg.get("a")), a2);
  EXPECT_EQ(must(reg.take("a")), a2);
  EXPECT_EQ(must(reg.count()), 0u);
  EXPECT_EQ(must(reg.take("a")), nullptr);
}

TEST(Sessions, InUseFollowsTheLastHolder) {
  testing::TempHome home;
  RecordingSessions reg;
  EXPECT_FALSE(must(reg.in_use("s")));
  auto s = make_session(home.tmp() / "s.wav", "s");
  ASSERT_TRUE(reg.insert(s));
  EXPECT_TRUE(must(reg.in_use("s")));
  // With the test's own pointer gone, the registry is the last holder. `take` hands that pointer
  // to `held`, which alone keeps the id in use.
  s.reset();
  auto held = must(reg.take("s"));
  EXPECT_TRUE(must(reg.in_use("s")));
  held.reset();
  EXPECT_FALSE(must(reg.in_use("s")));
  {
    auto c1 = reg.claim("i");
    auto c2 = reg.claim("i");
    EXPECT_TRUE(must(reg.in_use("i")));
    EXPECT_EQ(must(reg.count()), 0u);  // claims are not sessions
  }
  EXPECT_FALSE(must(reg.in_use("i")));
}

TEST(Sessions, PatchHeaderSizes) {
  testing::TempHome home;
  auto path = home.tmp() / "p.wav";
  auto s = make_session(path, "p");
  auto w = s->lock_writer();

  ASSERT_TRUE(streaming_recording::patch_header_sizes(*w));
  // With no data the size at byte 4 is 36: the 44 header bytes less the first 8.
  EXPECT_EQ(u32_at(read_bytes(path), 4), 36u);
  EXPECT_EQ(u32_at(read_bytes(path), 40), 0u);

  const uint8_t block[4] = {1, 2, 3, 4};
  ASSERT_TRUE(streaming_recording::append(*w, block, 4));
  ASSERT_TRUE(streaming_recording::patch_header_sizes(*w));
  ASSERT_TRUE(streaming_recording::append(*w, block, 2));  // lands after the data, not at 44
  std::string bytes = read_bytes(path);
  EXPECT_EQ(bytes.size(), 50u);
  EXPECT_EQ(bytes.substr(44), std::string("\x01\x02\x03\x04\x01\x02", 6));
  // Still 4, because appending two more bytes does not touch the header until the next patch.
  EXPECT_EQ(u32_at(bytes, 40), 4u);
  EXPECT_EQ(w->data_bytes, 6u);
  EXPECT_EQ(w->data_bytes_at_patch, 0u);  // counters are the caller's

  // 4294967259 + 36 = 4294967295, the largest value a 32-bit size field can hold. One byte more is
  // refused before the file is changed.
  w->data_bytes = 4294967259ull;
  ASSERT_TRUE(streaming_recording::patch_header_sizes(*w));
  bytes = read_bytes(path);
  EXPECT_EQ(u32_at(bytes, 4), 4294967295u);
  EXPECT_EQ(u32_at(bytes, 40), 4294967259u);

  w->data_bytes = 4294967260ull;
  EXPECT_EQ(error_of(streaming_recording::patch_header_sizes(*w)), "Recording too large (>4 GB data chunk)");
  EXPECT_EQ(read_bytes(path), bytes);
}

TEST(Sessions, RecordingsFolder) {
  testing::TempHome home;
  auto dir = must(paths::ensure_recordings_dir());
  EXPECT_EQ(dir, home.home() / "Sonvale" / "Recordings");
  EXPECT_TRUE(fs::is_directory(dir));
  // A second call finds the folder in place and succeeds with the same path.
  EXPECT_EQ(must(paths::ensure_recordings_dir()), dir);
}

}  // namespace
}  // namespace sonvale
