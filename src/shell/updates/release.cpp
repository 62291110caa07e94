/*
 * Turns a base URL into the update endpoint's address, and the service's JSON answer into a
 * release worth offering. build_endpoint resolves a fixed path template against the base, and
 * fill_endpoint later puts target, arch and version in place of its placeholders. read_release
 * checks the document's fields, parses its version and hands it to compare, so a release comes out
 * only when it ranks above the current version. The functions share no state; text that cannot be
 * read gives an empty optional or an Error.
 */
#include "shell/updates/release.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "core/text_util.h"

namespace sonvale::updates {

namespace {

// Digits only, no leading zero unless it is "0".
std::optional<uint64_t> numeric(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number past 64 bits sets ec, and a stray character leaves end short of the text's end; both
  // refuse the whole text, so 18446744073709551616 and "1a" give none.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Gives at least one piece, and keeps empty ones: "a..b" yields "a", "" and "b", which lets the
// callers refuse the empty identifier. The pieces are views into the caller's text and must not
// outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Owns one libcurl URL handle and frees it on every path. The flags are 0 throughout, so libcurl
// does not guess a missing scheme and a base without one fails to parse.
struct CurlUrl {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h{curl_url(), &curl_url_cleanup};
  bool set(CURLUPart part, const std::string& v) { return curl_url_set(h.get(), part, v.c_str(), 0) == CURLUE_OK; }
  void clear(CURLUPart part) { curl_url_set(h.get(), part, nullptr, 0); }
  std::optional<std::string> url() const {
    char* out = nullptr;
    if (curl_url_get(h.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
    // libcurl allocated this text, so it is copied first and then given back with curl_free.
    std::string s(out);
    curl_free(out);
    return s;
  }
  // Asked apart from parsing because a URL can be well formed and still name no host, as with the
  // file scheme.
  bool has_host() const {
    char* out = nullptr;
    if (curl_url_get(h.get(), CURLUPART_HOST, &out, 0) != CURLUE_OK || out == nullptr) return false;
    curl_free(out);
    return true;
  }
};

// The URL reader drops C0 controls and spaces around the text; nothing else
// of the variable is changed.
std::string_view strip_c0_and_space(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

std::optional<std::string> resolve_endpoint(std::string_view base) {
  static constexpr std::string_view kRelative =
      "v1/updates/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D";
  CurlUrl u;
  if (!u.set(CURLUPART_URL, std::string(strip_c0_and_space(base))) || !u.has_host()) return std::nullopt;
  // Only the origin and path of the base count: a user name or password in
  // it would travel as a second credential.
  u.clear(CURLUPART_USER);
  u.clear(CURLUPART_PASSWORD);
  u.clear(CURLUPART_OPTIONS);
  // Setting a relative URL on a handle that already holds one resolves it against that one, which
  // also drops the base's query and fragment. The base must therefore be set first.
  if (!u.set(CURLUPART_URL, std::string(kRelative))) return std::nullopt;
  return u.url();
}

// Goes on after the inserted text, so a value that contains `from` is not replaced again. `from`
// must not be empty, or the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

// Replaces `{{name}}` and its percent-encoded form (hex digits in either case).
void fill(std::string& s, std::string_view name, std::string_view value) {
  replace_all(s, "{{" + std::string(name) + "}}", value);
  // Written in lower case because each window of the text is lowered before the comparison; `name`
  // must be lower case too. "%7B%7Barch%7D%7D" is 16 bytes long and gives way to the value in one
  // step.
  const std::string encoded = "%7b%7b" + std::string(name) + "%7d%7d";
  // Adding on the left, rather than subtracting from s.size(), keeps the unsigned arithmetic right
  // when the text is shorter than the placeholder.
  for (size_t at = 0; at + encoded.size() <= s.size();) {
    if (text::ascii_lower(std::string_view(s).substr(at, encoded.size())) == encoded) {
      s.replace(at, encoded.size(), value);
      at += value.size();
    } else {
      ++at;
    }
  }
}

const Json* string_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v : nullptr;
}

}  // namespace

// Cuts from the right end: "1.2.3-rc.1+a-b" loses "a-b" first, then gives the identifiers "rc" and
// "1", and leaves "1.2.3" as the core.
std::optional<Version> Version::parse(std::string_view text) {
  Version v;
  // Build metadata goes first because it may hold hyphens; otherwise the "-" in "1.0.0+a-b" would
  // be taken for the start of a pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.'))
      if (!identifier_chars(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // The first hyphen is the separator; later ones belong to the identifiers, so "1.0.0-a-b" has
  // the single identifier "a-b".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      // An identifier made only of digits must also pass numeric, which refuses "01"; compare
      // relies on this when it ranks numbers by their length.
      if (!identifier_chars(id) || (all_digits(id) && !numeric(id))) return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto a = numeric(core[0]), b = numeric(core[1]), c = numeric(core[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

int compare(const Version& a, const Version& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A pre-release comes before its release.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  // Two releases without identifiers skip this loop and come out equal below.
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    int c = 0;
    // Without leading zeros the longer number is the larger one, so "rc.2" ranks below "rc.10",
    // where comparing the text alone would put "10" before "2".
    if (xn && yn)
      c = x.size() != y.size() ? cmp(x.size(), y.size()) : cmp(x.compare(y), 0);  // no leading zeros
    else if (xn != yn)
      c = xn ? -1 : 1;  // numeric identifiers sort first
    else
      c = cmp(x.compare(y), 0);
    if (c) return c;
  }
  // All shared identifiers are equal here, so the longer list wins: "alpha" ranks below "alpha.1".
  return cmp(a.pre.size(), b.pre.size());
}

std::string build_endpoint(const char* base, std::string_view fallback_base) {
  if (base != nullptr)
    if (auto url = resolve_endpoint(base)) return *url;
  if (auto url = resolve_endpoint(fallback_base)) return *url;
  return std::string(fallback_base);
}

std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view current_version) {
  std::string s(endpoint);
  fill(s, "target", target);
  fill(s, "arch", arch);
  fill(s, "current_version", current_version);
  return s;
}

// An empty optional is a successful answer meaning "nothing newer"; an Error means the document
// was unusable.
Result<std::optional<Release>> read_release(std::string_view body, const Version& current,
                                            std::string_view platform) {
  auto document = try_parse_json(body);
  if (!document || !document->is_object()) return Error("the release document is not a JSON object");
  const Json& doc = *document;

  Release r;
  const Json* version = string_member(doc, "version");
  if (!version) return Error("the release document has no version");
  r.version = version->get<std::string>();
  auto parsed = Version::parse(r.version);
  if (!parsed) return Error("the release's version is not a semantic version");

  if (const Json* notes = member(doc, "notes")) {
    if (!notes->is_string()) return Error("the release notes are not a text");
    r.notes = notes->get<std::string>();
  }
  // Taken over whatever its JSON type, so an odd date does not fail the check.
  if (auto it = doc.find("pub_date"); it != doc.end()) r.pub_date = *it;

  // Without a `platforms` object the download fields are read from the top level of the document
  // itself.
  const Json* entry = &doc;
  if (const Json* platforms = member(doc, "platforms")) {
    if (!platforms->is_object()) return Error("the release's platforms are not an object");
    entry = member(*platforms, std::string(platform).c_str());
    if (!entry || !entry->is_object()) return Error("the release has no entry for " + std::string(platform));
  }
  const Json* url = string_member(*entry, "url");
  const Json* signature = string_member(*entry, "signature");
  if (!url || !signature) return Error("the release names no download or no signature");
  r.url = url->get<std::string>();
  r.signature = signature->get<std::string>();

  // Compared last, so a document with a missing platform entry or signature is an error even when
  // its version is old. Builds that differ only in metadata, such as 2.0.0+1 and 2.0.0+2, compare
  // equal and give none.
  if (compare(*parsed, current) <= 0) return std::optional<Release>();
  return std::optional<Release>(std::move(r));
}

std::string_view cut_notes(std::string_view notes, size_t max_bytes) {
  if (notes.size() <= max_bytes) return notes;
  // notes[cut] is in range because the text is longer than max_bytes. For the bytes 61 C3 A9 and a
  // limit of 2, the byte at 2 is a continuation, so the cut moves to 1 and only "a" remains.
  size_t cut = max_bytes;
  // Step back over continuation bytes to the start of the character that
  // byte `max_bytes` belongs to.
  while (cut > 0 && (static_cast<unsigned char>(notes[cut]) & 0xC0) == 0x80) --cut;
  return notes.substr(0, cut);
}

}  // namespace sonvale::updates
