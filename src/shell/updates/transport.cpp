/*
 * Fetches the release document and the bundle over HTTP, holding each body in memory under a size
 * limit. Both calls follow the same path: refuse an address that may not carry credentials, start
 * a transfer under updater_redirect_policy, check the status, collect the pieces, and ask for a
 * failure once they stop. authorization_header, same_origin and wipe are there for the caller, who
 * decides whether the token goes along and clears it afterwards.
 */
#include "shell/updates/transport.h"

#include <openssl/crypto.h>

#include <charconv>

#include "core/text_util.h"

namespace sonvale::updates {

namespace {

std::optional<uint64_t> content_length(const http::Transfer& t) {
  auto v = t.header("content-length");
  if (!v || v->empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // The whole value must be digits that fit 64 bits; "12, 12" gives none, which means only that
  // the total is unknown.
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return n;
}

std::string failure_text(const http::Transfer& t) {
  return t.failure() ? t.failure()->message : std::string("no answer");
}

}  // namespace

std::optional<std::string> authorization_header(std::string_view token) {
  // Trimming serves only this test; the token itself is sent with its spaces unchanged.
  if (text::trim(token).empty()) return std::nullopt;
  if (token.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  std::string value = "Bearer " + std::string(token);
  // Read as unsigned so that bytes from 0x80 up do not turn negative and fail the test below 32.
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) {
      // The value already holds a copy of the token, so it is wiped before the refusal.
      wipe(value);
      return std::nullopt;
    }
  }
  return value;
}

void wipe(std::string& secret) {
  // Must run before clear(), after which size() is 0. Unlike a plain memset, this call is not
  // optimised away when the string is not read again.
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// Https is accepted from anywhere, while http needs a loopback host on both sides; a target that
// cannot be parsed is refused.
http::RedirectRule updater_redirect_policy() {
  // The HTTP client stops after 10 redirects in a row; this decides where.
  return [](const std::string& first, const std::string& target) {
    auto to = http::parse_url(target);
    if (!to) return false;
    if (to->scheme == "https") return true;
    auto from = http::parse_url(first);
    return to->scheme == "http" && from && http::is_loopback_host(from->host) && http::is_loopback_host(to->host);
  };
}

// An address that does not parse matches nothing, not even itself.
bool same_origin(std::string_view a, std::string_view b) {
  auto pa = http::parse_url(a), pb = http::parse_url(b);
  return pa && pb && pa->scheme == pb->scheme && pa->host == pb->host && pa->port == pb->port;
}

Result<std::optional<std::string>> fetch_release_document(const std::string& url, const std::string& authorization,
                                                          std::chrono::milliseconds timeout, size_t max_bytes) {
  // Checked before the request is built, so the token is not attached to an address that may not
  // have it.
  if (!http::credentials_allowed(url)) return Error("the update endpoint is not https: " + http::redact_url(url));
  http::Request req;
  req.url = url;
  req.headers = {{"Authorization", authorization, /*sensitive=*/true}, {"Accept", "application/json"}};
  req.timeout = timeout;
  req.redirects = updater_redirect_policy();
  http::Transfer t(std::move(req));
  if (!t.start()) return Error(failure_text(t));
  // 204 is itself within 200 to 299, so it must be caught before the general test or it would be
  // read as an empty document.
  if (t.status() == 204) return std::optional<std::string>();
  if (t.status() < 200 || t.status() > 299) return Error("the update service answered " + http::status_text(t.status()));
  std::string body, piece;
  while (t.next_chunk(piece)) {
    // Tested before appending, so the body never grows past the limit: with 900 bytes held and a
    // limit of 1000, a piece of 100 fits and one of 101 fails.
    if (body.size() + piece.size() > max_bytes) return Error("the release document is too large");
    body += piece;
  }
  // The loop ends the same way for a complete body and a broken one; without this test a partial
  // document would go on to the JSON reader.
  if (t.failure()) return Error(failure_text(t));
  return std::optional<std::string>(std::move(body));
}

Result<Download> download_bundle(const DownloadRequest& request,
                                 const std::function<void(const DownloadProgress&)>& on_chunk) {
  if (!http::credentials_allowed(request.url))
    return Error("the download is not https: " + http::redact_url(request.url));
  using clock = std::chrono::steady_clock;
  // Rounds down to whole milliseconds, so less than one left counts as run out.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(request.deadline - clock::now());
  if (left.count() <= 0) return Error("the time limit ran out");

  http::Request req;
  req.url = request.url;
  if (request.authorization) req.headers.push_back({"Authorization", *request.authorization, /*sensitive=*/true});
  req.timeout = left;
  req.redirects = updater_redirect_policy();
  // The limit covers every redirect together, not each one.
  const auto deadline = request.deadline;
  http::Transfer t(std::move(req), [deadline] { return clock::now() >= deadline; });
  if (!t.start()) return Error(failure_text(t));
  if (t.status() < 200 || t.status() > 299) return Error("the download answered " + http::status_text(t.status()));

  Download out;
  out.progress.total = content_length(t);
  if (out.progress.total && *out.progress.total > request.max_bytes) return Error("the bundle is too large");
  // Reserved only after the limit test, so an announced length cannot claim more memory than
  // max_bytes.
  if (out.progress.total) out.bytes.reserve(static_cast<size_t>(*out.progress.total));
  std::string piece;
  while (t.next_chunk(piece)) {
    // Needed besides the announced length, which may be missing or wrong.
    if (out.bytes.size() + piece.size() > request.max_bytes) return Error("the bundle is too large");
    out.bytes += piece;
    out.progress.downloaded = out.bytes.size();
    // Runs on the downloading thread, so a slow callback holds up the transfer while the deadline
    // goes on. An empty function is allowed.
    if (on_chunk) on_chunk(out.progress);
  }
  if (t.failure()) return Error(failure_text(t));
  return out;
}

}  // namespace sonvale::updates
