// Helpers shared by the recording-store tests: WAV files built byte by byte,
// and a temporary home with the database opened in it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "library/db.h"
#include "support/temp_home.h"

namespace sonvale::store_test {

namespace fs = std::filesystem;

// Builds WAV files in memory, moves bytes to and from disk, and gives the store tests an open
// database in a temporary home. The builders use `std::string` as a byte buffer and append to it
// in little-endian order, so `wav_bytes` can combine a header, extra chunks and encoded samples
// freely. It does not check that they agree, which lets a test describe a malformed file.
// `StoreTest` opens the database in `SetUp`, so a derived fixture with its own `SetUp` has to call
// that one first.
inline void put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}
inline void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v));
  put16(s, static_cast<uint16_t>(v >> 16));
}

// The defaults describe 48 kHz mono 16-bit PCM. The raw chunk strings are inserted as they are, so
// they need their own id, size and pad byte, as `chunk` produces.
struct WavShape {
  uint16_t tag = 1;  // 1 PCM, 3 float, 0xFFFE extensible
  uint16_t sub_tag = 1;  // the extensible header's real format
  uint16_t channels = 1;
  uint32_t rate = 48000;
  uint16_t bits = 16;
  std::string before_fmt;   // raw chunks placed before "fmt "
  std::string before_data;  // raw chunks placed between "fmt " and "data"
  std::optional<uint32_t> data_size;  // declared size; default: the real one
};

// A chunk with its pad byte when the size is odd.
inline std::string chunk(const char* id, const std::string& body) {
  // Exactly four characters are copied, so `id` must have at least four; "fmt " needs its trailing
  // blank.
  std::string s(id, 4);
  // The size leaves out the pad byte: a 3-byte body declares 3 but takes 4 + 4 + 3 + 1 = 12 bytes.
  put32(s, static_cast<uint32_t>(body.size()));
  s += body;
  if (body.size() % 2) s += '\0';
  return s;
}

inline std::string wav_bytes(const WavShape& w, const std::string& data) {
  std::string fmt;
  put16(fmt, w.tag);
  put16(fmt, w.channels);
  put32(fmt, w.rate);
  put32(fmt, w.rate * w.channels * (w.bits / 8));
  put16(fmt, static_cast<uint16_t>(w.channels * (w.bits / 8)));
  put16(fmt, w.bits);
  if (w.tag == 0xFFFE) {
    // 22 is the length of what follows: 2 + 4 + 2 + 14 bytes.
    put16(fmt, 22);
    put16(fmt, w.bits);
    put32(fmt, 0);
    put16(fmt, w.sub_tag);
    const uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    fmt.append(reinterpret_cast<const char*>(tail), 14);
  }
  std::string body = "WAVE" + w.before_fmt + chunk("fmt ", fmt) + w.before_data + "data";
  put32(body, w.data_size.value_or(static_cast<uint32_t>(data.size())));
  body += data;
  std::string out = "RIFF";
  // Counts the real bytes from "WAVE" on, even when `data_size` declares something else. For 4800
  // samples of the default shape that is 4 + 24 + 8 + 9600 = 9636.
  put32(out, static_cast<uint32_t>(body.size()));
  return out + body;
}

// Little-endian sample data.
inline std::string pcm16(const std::vector<int16_t>& v) {
  std::string s;
  for (int16_t x : v) put16(s, static_cast<uint16_t>(x));
  return s;
}
// Keeps the low 24 bits of each value, so samples must lie between -8388608 and 8388607 to
// survive.
inline std::string pcm24(const std::vector<int32_t>& v) {
  std::string s;
  for (int32_t x : v) {
    s += static_cast<char>(x & 0xff);
    s += static_cast<char>((x >> 8) & 0xff);
    s += static_cast<char>((x >> 16) & 0xff);
  }
  return s;
}
inline std::string pcm32(const std::vector<int32_t>& v) {
  std::string s;
  for (int32_t x : v) put32(s, static_cast<uint32_t>(x));
  return s;
}
inline std::string f32(const std::vector<float>& v) {
  std::string s;
  for (float x : v) {
    uint32_t b;
    // Copies the bit pattern; a cast would convert the value, turning 0.5 into 0.
    std::memcpy(&b, &x, 4);
    put32(s, b);
  }
  return s;
}

inline void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string.
inline std::string read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline uint32_t u32_at(const std::string& s, size_t at) {
  // Each byte goes through `uint8_t` first: where `char` is signed, 0xFF would otherwise widen to
  // 0xFFFFFFFF and swamp the other bytes. `at + 3` must be inside the string.
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) | (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24);
}

// A fresh home with the library open in it.
class StoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto opened = Db::open();
    ASSERT_TRUE(opened) << opened.error().text();
    db = *opened;
  }
  fs::path data_dir() const { return home.home() / "Sonvale"; }
  fs::path rec_dir() const { return data_dir() / "Recordings"; }

  // Runs one query and returns its rows as text ("NULL" for null).
  std::vector<std::vector<std::string>> rows(const std::string& q) {
    auto r = db->with_conn([&](sql::Connection& c) -> Result<std::vector<std::vector<std::string>>> {
      auto st = c.prepare(q);
      if (!st) return st.error();
      std::vector<std::vector<std::string>> out;
      for (;;) {
        auto row = st->step();
        // A step gives an error, false after the last row, or true with a row to read.
        if (!row) return row.error();
        if (!*row) break;
        std::vector<std::string> cols;
        for (int i = 0; i < st->column_count(); ++i)
          cols.push_back(st->column_type(i) == SQLITE_NULL ? "NULL" : std::string(st->column_text(i)));
        out.push_back(std::move(cols));
      }
      return out;
    });
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<std::vector<std::string>>{};
  }
  void exec(const std::string& q) {
    auto st = db->with_conn([&](sql::Connection& c) { return c.exec(q.c_str()); });
    ASSERT_TRUE(st) << st.error().text();
  }

  // Declared before `db`, so it exists when the database is opened and is destroyed after the
  // fixture lets go of it.
  testing::TempHome home;
  std::shared_ptr<Db> db;
};

using testing::write_text;

// The value of a result that must have one (the test fails otherwise).
template <class T>
T must(Result<T> r) {
  // Records the failure and returns an empty value, so the calling test carries on; `T` must be
  // default-constructible.
  if (!r) {
    ADD_FAILURE() << "unexpected error: " << r.error().text();
    return T{};
  }
  return std::move(r).value();
}

// Success gives "<ok>", so a test that expected an error fails with readable text.
inline std::string error_of(const Status& st) { return st ? "<ok>" : st.error().text(); }
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? "<ok>" : r.error().text();
}

inline Recording sample_recording(const std::string& id, const std::string& date = "2025-01-02T10:00:00+00:00") {
  Recording r;
  r.id = id;
  r.title = "Title " + id;
  r.date = date;
  r.duration = 12.5;
  r.file_path = "/tmp/" + id + ".wav";
  r.size = 1044;
  return r;
}

}  // namespace sonvale::store_test
