/*
 * Turns a base address, a path and a bearer token into one HTTP exchange and sorts its outcome
 * into a value or a CloudError. Each exchange begins in authorized_request, which resolves the URL
 * through endpoint and gives back an error before anything is sent if the token may not go there.
 * The GET calls then start the transfer, check the status and, where a document is expected, read
 * and parse the body. A status they don't accept goes through error_from_response, which adds the
 * body only where error_from_status needs it.
 */
#include "cloud/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>

#include "core/environment.h"

namespace sonvale::cloud {

namespace {

// A URL reader ignores C0 controls and spaces around the text.
std::string_view strip_url_blanks(std::string_view s) {
  // Without the cast, a UTF-8 byte such as 0xC3 would be negative where char is signed, compare
  // below 0x20 and be stripped.
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool usable_base(std::string_view url) {
  auto p = http::parse_url(url);
  return p && (p->scheme == "http" || p->scheme == "https") && !p->host.empty();
}

// Owns one libcurl URL handle, so that every early return in endpoint frees it. Copies are deleted
// because two owners would free the same handle twice.
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  CurlUrl() = default;
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
};


}  // namespace

Json CloudError::to_json() const {
  Json j = Json::object();
  j["kind"] = kind_name(kind_);
  // Only CloudError::local fills detail_, so the key is left out for the other kinds.
  if (kind_ == Kind::Local) j["detail"] = detail_;
  return j;
}

std::string_view kind_name(CloudError::Kind kind) {
  switch (kind) {
    case CloudError::Kind::Unauthorized: return "Unauthorized";
    case CloudError::Kind::NoCredits: return "NoCredits";
    case CloudError::Kind::TooManyStreams: return "TooManyStreams";
    case CloudError::Kind::Network: return "Network";
    case CloudError::Kind::Server: return "Server";
    case CloudError::Kind::Failed: return "Failed";
    case CloudError::Kind::Paused: return "Paused";
    case CloudError::Kind::Local: return "Local";
  }
  return "Server";
}

std::string api_base() { return base_from_environment("SONVALE_API_BASE", kDefaultApiBase); }

std::string base_from_environment(environment::Name var, std::string_view fallback) {
  if (const char* v = environment::get(var)) {
    auto s = strip_url_blanks(v);
    // The view points into the variable's own text, so the accepted part is copied before it is
    // returned.
    if (usable_base(s)) return std::string(s);
  }
  return std::string(fallback);
}

std::optional<std::string> endpoint(std::string_view base, std::string_view path) {
  if (!usable_base(base)) return std::nullopt;
  CurlUrl u;
  // libcurl needs null-terminated text, which a string_view doesn't promise.
  const std::string b(base), p(path);
  if (curl_url_set(u.h, CURLUPART_URL, b.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Only the origin of the base counts: a user name or password in it would
  // otherwise travel as a second credential.
  curl_url_set(u.h, CURLUPART_USER, nullptr, 0);
  curl_url_set(u.h, CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.h, CURLUPART_OPTIONS, nullptr, 0);
  curl_url_set(u.h, CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u.h, CURLUPART_FRAGMENT, nullptr, 0);
  if (curl_url_set(u.h, CURLUPART_PATH, p.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // libcurl allocates this text, so it is copied into a string and released with curl_free.
  char* out = nullptr;
  if (curl_url_get(u.h, CURLUPART_URL, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto encode = [](std::string_view s, std::string& out) {
    static constexpr char hex[] = "0123456789ABCDEF";
    // Bytes are taken as unsigned so that both hex indexes stay within 0 to 15; "é" in UTF-8 is C3
    // A9 and becomes "%C3%A9".
    for (unsigned char c : s) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
          c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
  };
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Every pair writes at least "=", so a non-empty out means a pair came before, even one with
    // an empty key and value.
    if (!out.empty()) out += '&';
    encode(k, out);
    out += '=';
    encode(v, out);
  }
  return out;
}

CloudError error_from_status(uint16_t status, std::string_view body_of_503) {
  switch (status) {
    case 400:
    case 411:
    case 413:
    case 415:
    // 502 counts as Failed, while 500 and 504 reach the default and become Server.
    case 502: return CloudError::Kind::Failed;
    case 401: return CloudError::Kind::Unauthorized;
    case 402: return CloudError::Kind::NoCredits;
    case 429: return CloudError::Kind::TooManyStreams;
    case 503:
      return is_cloud_paused(body_of_503) ? CloudError::Kind::Paused : CloudError::Kind::Server;
    default: return CloudError::Kind::Server;
  }
}

bool is_cloud_paused(std::string_view body) {
  auto v = try_parse_json(body);
  // An empty or malformed body ends here as not paused, so a 503 without a readable reason becomes
  // Server.
  if (!v || !v->is_object()) return false;
  auto it = v->find("error");
  return it != v->end() && it->is_string() && it->get_ref<const std::string&>() == "cloud_paused";
}

CloudError error_from_response(http::Transfer& response) {
  std::string body;
  // The status is tested first, so other answers leave their body unread. A body that breaks off
  // is dropped, not judged by its first part.
  if (response.status() == 503 && !response.read_to_end(body)) body.clear();
  return error_from_status(response.status(), body);
}

CloudResult<http::Request> authorized_request(const std::string& token, const std::string& base,
                                              std::string_view method, std::string_view path,
                                              const std::vector<std::pair<std::string, std::string>>& query) {
  auto url = endpoint(base, path);
  if (!url) return CloudError::local("The cloud address is not a usable http or https URL.");
  if (!http::credentials_allowed(*url))
    return CloudError::local(
        fmt::format("Refusing to send the device token without https to {}", http::redact_url(*url)));
  http::Request req;
  req.method = std::string(method);
  req.url = *url;
  // endpoint has cleared any query of the base, so this is the only "?" that starts one.
  if (!query.empty()) req.url += "?" + form_urlencode(query);
  req.headers.push_back({"Authorization", fmt::format("Bearer {}", token), true});
  // The long limit is the default; the callers that expect a quick answer overwrite it before
  // starting the transfer.
  req.timeout = kUploadTimeout;
  req.redirects = http::same_origin_redirects();
  return req;
}

namespace {

// One GET whose whole 2xx body is handed to `parse`.
template <class T, class Parse>
CloudResult<T> get_document(const std::string& token, const std::string& base, std::string_view path, Parse parse) {
  auto req = authorized_request(token, base, "GET", path, {});
  if (!req) return *req.error;
  req.value->timeout = kQuickTimeout;
  http::Transfer t(std::move(*req.value));
  if (!t.start()) return CloudError::Kind::Network;
  if (t.status() < 200 || t.status() > 299) return error_from_response(t);
  std::string body;
  if (!t.read_to_end(body)) return CloudError::Kind::Server;
  auto doc = parse(body);
  if (!doc) return CloudError::Kind::Server;
  // The document is moved out, so a long list isn't copied.
  return std::move(doc.value());
}

}  // namespace

CloudResult<Credits> fetch_credits(const std::string& token, const std::string& base) {
  return get_document<Credits>(token, base, "/v1/credits", parse_credits);
}

CloudResult<std::vector<CreditPack>> fetch_credit_packs(const std::string& token, const std::string& base) {
  auto packs = get_document<CreditPacks>(token, base, "/v1/credits/packs", parse_credit_packs);
  // The error is wrapped anew because the two results hold different value types.
  if (!packs) return *packs.error;
  return std::move(packs.value->packs);
}

CloudResult<Json> stream_preflight(const std::string& token, const std::string& base,
                                   const std::map<std::string, std::string>& query) {
  // A std::map already holds its keys in ascending byte order.
  std::vector<std::pair<std::string, std::string>> pairs(query.begin(), query.end());
  auto req = authorized_request(token, base, "GET", "/v1/stt/preflight", pairs);
  if (!req) return *req.error;
  req.value->timeout = kQuickTimeout;
  http::Transfer t(std::move(*req.value));
  if (!t.start()) return CloudError::Kind::Network;
  // Even a 200 is refused here, and error_from_status makes it Server.
  if (t.status() != 204) return error_from_response(t);
  // A null Json is still a value, so the result tests true.
  return Json(nullptr);
}

}  // namespace sonvale::cloud
