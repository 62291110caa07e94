// Reading what the update service says, without the network: versions, the
// endpoint, the bearer header, the release document and its notes, and the
// signature check of a bundle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/updates/release.h"
#include "shell/updates/signature.h"
#include "shell/updates/transport.h"
#include "support/update_fixtures.h"

namespace sonvale::updates {
namespace {

TEST(UpdateVersions, PrecedenceFollowsSemanticVersioning) {
  // Each is lower than the next.
  const std::vector<std::string> ordered = {"0.9.0-alpha",      "0.9.0-alpha.1", "0.9.0-alpha.beta", "0.9.0-beta",
                                            "0.9.0-beta.2",     "0.9.0-beta.11", "0.9.0-rc.1",       "0.9.0",
                                            "0.9.1",            "0.10.0",        "1.0.0",            "10.0.0"};
  for (size_t i = 0; i + 1 < ordered.size(); ++i) {
    auto a = Version::parse(ordered[i]), b = Version::parse(ordered[i + 1]);
    // Both have to be parsed before they are dereferenced below, so this is an ASSERT.
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_LT(compare(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(compare(*b, *a), 0);
  }
  // Build metadata does not count in the order, so a release that differs in it alone is not
  // newer.
  EXPECT_EQ(compare(*Version::parse("1.2.3+build.5"), *Version::parse("1.2.3")), 0);

  // Besides missing or extra parts, this covers leading zeros (01.2.3 and 1.2.3-01), empty
  // identifiers (a..b) and a number too large for 64 bits. The largest value there is
  // 18446744073709551615, so the twenty nines have to be refused instead of wrapping round to a
  // small version.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
                          "1.2.3+", "1.2.3-a_b", " 1.2.3", "1.2.x", "99999999999999999999.0.0"})
    EXPECT_FALSE(Version::parse(bad)) << bad;
}

// The address is made in two steps: build_endpoint joins the path to the base and leaves the
// placeholders in it, and fill_endpoint puts the values in.
TEST(UpdateEndpoint, ResolvesAgainstTheBaseAndFillsThePlaceholders) {
  constexpr std::string_view fallback = "https://api.example.test";
  struct Case {
    const char* base;
    std::string want;
  };
  // The braces appear percent-encoded, %7B for { and %7D for }, because that is how they come out
  // of resolving the URL.
  const std::string tail = "v1/updates/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D";
  // The last three rows use the fallback: text that is no URL, an empty base and an unset one. A
  // readable base with plain http is not replaced by it.
  const std::vector<Case> cases = {
      {"https://u.test/api", "https://u.test/" + tail},       // the last segment is replaced
      {"https://u.test/api/", "https://u.test/api/" + tail},  // a folder keeps its path
      {"https://u.test", "https://u.test/" + tail},
      {"https://u.test/x?q=1#f", "https://u.test/" + tail},   // query and fragment go
      {"https://me:pw@u.test/", "https://u.test/" + tail},    // so does user info
      {" https://u.test/ ", "https://u.test/" + tail},        // the URL reader's own trimming
      {"http://u.test/", "http://u.test/" + tail},            // kept: every check then fails
      {"not a url", "https://api.example.test/" + tail},
      {"", "https://api.example.test/" + tail},
      {nullptr, "https://api.example.test/" + tail},
  };
  // Streaming a null char pointer is undefined, so the unset row gets a readable name for the
  // failure message.
  for (const auto& c : cases) EXPECT_EQ(build_endpoint(c.base, fallback), c.want) << (c.base ? c.base : "(unset)");

  EXPECT_EQ(fill_endpoint("https://u.test/" + tail, "linux", "x86_64", "0.9.0"),
            "https://u.test/v1/updates/linux/x86_64/0.9.0");
  // Literal braces and lower-case %7b are filled as well, even when both forms stand in one
  // address.
  EXPECT_EQ(fill_endpoint("https://u.test/{{target}}/%7b%7barch%7d%7d/{{current_version}}", "linux", "aarch64", "1.0.0"),
            "https://u.test/linux/aarch64/1.0.0");
}

// Refuses blank tokens and those holding a control character other than a tab. A line break would
// end the header line, and what follows it would be read as a further header.
TEST(UpdateAuthorization, RefusesTokensThatCannotTravelAsOneHeader) {
  struct Case {
    std::string token;
    std::optional<std::string> want;
  };
  // Nothing is trimmed: " abc " keeps its own space after the one that follows Bearer. The row
  // with a NUL gives its length of 3, since a plain literal would end at the NUL and test "a"
  // instead.
  const std::vector<Case> cases = {
      {"abc", "Bearer abc"},
      {" abc ", "Bearer  abc "},  // sent unchanged
      {"a\tb", "Bearer a\tb"},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"abc\n", std::nullopt},
      {"a\rb", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"a\x1f", std::nullopt},
      {"a\x7f", std::nullopt},
  };
  // PrintToString shows the control characters as escapes, so that a failing row can be told from
  // the others.
  for (const auto& c : cases) EXPECT_EQ(authorization_header(c.token), c.want) << ::testing::PrintToString(c.token);
}

// The limit counts bytes and not characters, but a cut must not leave half a UTF-8 character
// behind. The result may therefore be shorter than the limit.
TEST(UpdateNotes, AreCutOnACharacterBoundary) {
  const std::string before(16383, 'a');
  // "é" is two bytes: starting at byte 16,383 it straddles the limit and goes.
  EXPECT_EQ(cut_notes(before + "\xC3\xA9tail", 16384), before);
  // Starting at byte 16,384 it is simply past the limit: exactly 16,384 stay.
  EXPECT_EQ(cut_notes(before + "b\xC3\xA9", 16384), before + "b");
  // A four-byte character whose last byte sits at 16,384.
  const std::string three(16381, 'a');
  // The character takes the bytes at offsets 16381 to 16384, while the limit keeps offsets 0 to
  // 16383. Three of its four bytes would fit, so all four go and 16381 remain.
  EXPECT_EQ(cut_notes(three + "\xF0\x9F\x98\x80" + "x", 16384), three);
  EXPECT_EQ(cut_notes("short", 16384), "short");
  // Text of exactly the limit is left whole, which guards against cutting one byte too early.
  EXPECT_EQ(cut_notes(std::string(16384, 'z'), 16384).size(), 16384u);
}

// The result has three states: an error, success without a release, and success with one. A
// document that is not newer is a normal answer, and a malformed one is an error.
TEST(UpdateReleaseDocument, IsReadForThisPlatformOnly) {
  const auto current = *Version::parse("0.9.0");
  struct Case {
    const char* what;
    std::string body;
    const char* outcome;  // "update", "none" or "error"
  };
  // Rows 0 and 4 are read again below by their index, so new rows belong after them. The "none"
  // rows are complete documents, which leaves the version as the only reason for their outcome.
  const std::vector<Case> cases = {
      {"newer, flat", R"({"version":"0.9.1","notes":"n","pub_date":"2026-01-02T03:04:05Z","url":"https://d/x","signature":"s"})",
       "update"},
      {"same", R"({"version":"0.9.0","url":"https://d/x","signature":"s"})", "none"},
      {"older", R"({"version":"0.8.9","url":"https://d/x","signature":"s"})", "none"},
      {"pre-release of the same", R"({"version":"0.9.0-rc.1","url":"https://d/x","signature":"s"})", "none"},
      {"platforms with this one",
       R"({"version":"1.0.0","platforms":{"darwin-aarch64":{"url":"https://d/m","signature":"m"},"linux-x86_64":{"url":"https://d/l","signature":"l"}}})",
       "update"},
      {"platforms without this one",
       R"({"version":"1.0.0","platforms":{"linux-aarch64":{"url":"https://d/a","signature":"a"}}})", "error"},
      {"platform entry not an object", R"({"version":"1.0.0","platforms":{"linux-x86_64":"https://d/l"}})", "error"},
      {"no url", R"({"version":"1.0.0","signature":"s"})", "error"},
      {"no signature", R"({"version":"1.0.0","url":"https://d/x"})", "error"},
      {"unreadable version", R"({"version":"one","url":"https://d/x","signature":"s"})", "error"},
      {"version a number", R"({"version":1,"url":"https://d/x","signature":"s"})", "error"},
      {"notes a number", R"({"version":"1.0.0","notes":5,"url":"https://d/x","signature":"s"})", "error"},
      {"not an object", R"(["1.0.0"])", "error"},
      {"not JSON", "<html>", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = read_release(c.body, current, "linux-x86_64");
    // The error has to be tested first, since *r may be looked at only when there is a value. The
    // inner test then asks whether that value holds a release.
    const std::string got = !r ? "error" : (*r ? "update" : "none");
    EXPECT_EQ(got, c.outcome) << (r ? "" : r.error().text());
  }

  auto flat = read_release(cases[0].body, current, "linux-x86_64");
  ASSERT_TRUE(flat && *flat);
  EXPECT_EQ((*flat)->version, "0.9.1");
  EXPECT_EQ((*flat)->notes, "n");
  EXPECT_EQ((*flat)->pub_date, "2026-01-02T03:04:05Z");
  auto platform = read_release(cases[4].body, current, "linux-x86_64");
  ASSERT_TRUE(platform && *platform);
  // The entry for linux-x86_64 has to be picked although another platform comes first in the
  // document.
  EXPECT_EQ((*platform)->url, "https://d/l");
  EXPECT_EQ((*platform)->signature, "l");
  // Missing notes stay empty and are no error, while notes of the wrong type are refused in the
  // table above.
  EXPECT_FALSE((*platform)->notes);
}

TEST(UpdateRedirects, GoToHttpsOrStayOnLoopback) {
  auto rule = updater_redirect_policy();
  EXPECT_TRUE(rule("https://a.test/x", "https://b.test/y"));
  EXPECT_TRUE(rule("http://127.0.0.1:1/x", "https://b.test/y"));
  EXPECT_TRUE(rule("http://127.0.0.1:1/x", "http://localhost:2/y"));
  EXPECT_FALSE(rule("https://a.test/x", "http://a.test/y"));
  EXPECT_FALSE(rule("http://127.0.0.1:1/x", "http://b.test/y"));
  // A loopback target is not enough by itself: a request that began on https must not fall back to
  // http, not even on the same machine.
  EXPECT_FALSE(rule("https://a.test/x", "http://127.0.0.1/y"));
  EXPECT_FALSE(rule("https://a.test/x", "ftp://a.test/y"));
}

TEST(UpdateBase64, DecodesOnlyStrictText) {
  EXPECT_EQ(base64_decode("aGVsbG8="), "hello");
  EXPECT_EQ(base64_decode("aGVsbG8h"), "hello!");
  EXPECT_EQ(base64_decode("aGVsbA=="), "hell");
  // One newline at the end is accepted, as text read from a file often has one. Two are refused
  // below.
  EXPECT_EQ(base64_decode("aGVsbA==\n"), "hell");
  // Empty text decodes to an empty string, which is a success and differs from the empty result of
  // a failure.
  EXPECT_EQ(base64_decode(""), "");
  // In order: padding too short, a space inside, data after the padding, padding too early, a
  // second newline, and a character outside the alphabet.
  for (const char* bad : {"aGVsbA=", "aGVs bA==", "aGVsbA=a", "a=GV", "aGVsbA==\n\n", "aGV$"})
    EXPECT_FALSE(base64_decode(bad)) << bad;
  // The length is given because the bytes start with a NUL. The round trip shows that binary data
  // survives, including bytes above 0x7f.
  EXPECT_EQ(base64_decode(base64_encode(std::string("\0\xff\x10", 3))), std::string("\0\xff\x10", 3));
}

// Each failing row departs from the good first row in one respect, so its refusal has one cause.
// The two signers have different keys.
TEST(UpdateSignature, HoldsOnlyForTheKeyTheBytesAndTheVersion) {
  testing::TestSigner signer, stranger;
  const std::string bundle = testing::make_bundle({{"sonvale", "program"}});
  const std::string key = signer.public_key();
  auto with = [](std::string comment) {
    testing::TestSigner::Options o;
    o.trusted_comment = std::move(comment);
    return o;
  };
  // Without prehashing the signature covers the bundle itself and not a hash of it. Both forms
  // have to be accepted.
  auto legacy = with("timestamp:1\tversion:0.9.1");
  legacy.prehashed = false;
  std::string flipped = bundle;
  flipped[flipped.size() / 2] ^= 0x01;

  // A signature whose trusted comment was changed after signing.
  auto tampered_file = *base64_decode(signer.sign_release(bundle, "0.9.1"));
  // The new text has the same 20 characters in length and leaves the version field alone. The
  // layout stays valid, so only the signature that covers the comment can reveal the change.
  tampered_file.replace(tampered_file.find("timestamp:1700000000"), 20, "timestamp:1700000001");

  struct Case {
    const char* what;
    std::string bundle, signature, key;
    bool ok;
  };
  // The version has to be a whole field, set off by a space or a tab. A search for the text alone
  // would accept file:xversion:0.9.1, and a comparison of the beginning would take 0.9.10 for
  // 0.9.1.
  const std::vector<Case> cases = {
      {"prehashed (ED)", bundle, signer.sign_release(bundle, "0.9.1"), key, true},
      {"plain (Ed)", bundle, signer.sign(bundle, legacy), key, true},
      {"version between other fields", bundle, signer.sign(bundle, with("a:1 version:0.9.1\tb:2")), key, true},
      {"a flipped byte", flipped, signer.sign_release(bundle, "0.9.1"), key, false},
      {"another key", bundle, stranger.sign_release(bundle, "0.9.1"), key, false},
      {"no version field", bundle, signer.sign(bundle, with("timestamp:1\tfile:x")), key, false},
      {"another version", bundle, signer.sign_release(bundle, "0.9.2"), key, false},
      {"a longer version", bundle, signer.sign_release(bundle, "0.9.10"), key, false},
      {"version glued to a field", bundle, signer.sign(bundle, with("file:xversion:0.9.1")), key, false},
      {"trusted comment changed", bundle, base64_encode(tampered_file), key, false},
      {"no key configured", bundle, signer.sign_release(bundle, "0.9.1"), "", false},
      {"key not Base64", bundle, signer.sign_release(bundle, "0.9.1"), "not base64!", false},
      {"signature not Base64", bundle, "%%%", key, false},
      {"signature not a minisign file", bundle, base64_encode("hello\nworld\n"), key, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The wanted version is 0.9.1 in every row, so the version rows vary what was signed and not
    // what is asked for.
    auto st = verify_bundle(c.bundle, c.signature, c.key, "0.9.1");
    EXPECT_EQ(static_cast<bool>(st), c.ok) << (st ? "" : st.error().text());
  }
  EXPECT_EQ(key.size(), 152u);  // the size of a minisign public-key file in Base64
}

}  // namespace
}  // namespace sonvale::updates
