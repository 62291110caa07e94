/*
 * Checks how a request path is turned into an embedded asset and its content type, and how percent
 * escapes are decoded. A helper compresses sample files with Brotli and hands the resulting table
 * to serve(), so the lookup tests don't depend on the real build. The last test calls find() and
 * serve() without a table and so looks at the built-in assets instead.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <vector>

#include "bridge/assets.h"

namespace sonvale::assets {
namespace {

// A small table in the shape the build generates: sorted keys, compressed bytes.
class AssetTable {
 public:
  explicit AssetTable(std::vector<std::pair<std::string, std::string>> files) {
    std::sort(files.begin(), files.end());
    for (auto& [key, body] : files) {
      // size goes in as the buffer's capacity and comes back as the number of bytes written, so
      // the later resize trims the unused tail.
      size_t size = BrotliEncoderMaxCompressedSize(body.size()) + 64;
      std::string out(size, '\0');
      BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                            reinterpret_cast<const uint8_t*>(body.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
      out.resize(size);
      keys_.push_back(key);
      data_.push_back(out);
    }
    // Entries hold raw pointers into data_, so they are made only once both vectors have stopped
    // growing. A push_back that reallocates moves the strings, and a short string's bytes move
    // with it.
    for (size_t i = 0; i < keys_.size(); ++i)
      entries_.push_back({keys_[i], reinterpret_cast<const unsigned char*>(data_[i].data()), data_[i].size()});
  }
  std::span<const Entry> entries() const { return entries_; }

 private:
  std::vector<std::string> keys_, data_;
  std::vector<Entry> entries_;
};

TEST(Assets, LookupAndFallbacks) {
  AssetTable t({{"/index.html", "<!doctype html>main"},
                {"/assets/index-abc123.js", "js"},
                {"/logo_large.png", "\x89PNG large"},
                {"/logo_small_white.PNG", "\x89PNG white"},
                {"/docs.html", "docs page"},
                {"/guide/index.html", "guide page"}});
  struct Case {
    const char* path;
    const char* key;
  };
  // Matching is case-sensitive: the .PNG file asked for as .png falls through to the main page.
  // %5F decodes to an underscore before the lookup.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/index-abc123.js/", "/assets/index-abc123.js"},
      {"/logo%5Flarge.png", "/logo_large.png"},
      {"/logo_small_white.PNG", "/logo_small_white.PNG"},
      {"/logo_small_white.png", "/index.html"},
      {"/docs", "/docs.html"},
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      {"/no/such/thing", "/index.html"},
      {"/%2e%2e/%2e%2e/etc/passwd", "/index.html"},
      {"/%ff%fe", "/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = serve(c.path, t.entries());
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->key, c.key);
  }
  auto png = serve("/logo_small_white.PNG", t.entries());
  EXPECT_EQ(png->body, "\x89PNG white");
  EXPECT_EQ(png->content_type, "image/png");
  EXPECT_EQ(serve("/", t.entries())->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(serve("/assets/index-abc123.js", t.entries())->content_type, "text/javascript; charset=utf-8");
}

TEST(Assets, MissingMainPageFindsNothing) {
  AssetTable t(std::vector<std::pair<std::string, std::string>>{{"/robots.txt", "x"}});
  EXPECT_FALSE(serve("/nothing", t.entries()).has_value());
  EXPECT_TRUE(serve("/robots.txt", t.entries()).has_value());
}

TEST(Assets, PercentDecodingReplacesInvalidUtf8) {
  EXPECT_EQ(percent_decode("a%20b"), "a b");
  EXPECT_EQ(percent_decode("%C3%B1"), "\xC3\xB1");
  // A lone 0xFF byte is not UTF-8 and becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(percent_decode("%ff"), "\xEF\xBF\xBD");
  // Escapes with non-hex digits or cut short stay as written.
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
}

TEST(Assets, BuiltTableHasTheMainPage) {
  ASSERT_NE(find("/index.html"), nullptr);
  auto page = serve("/");
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->body.find("<"), std::string::npos);
}

}  // namespace
}  // namespace sonvale::assets
