// The client of the maker's cloud service: credits, credit packs, the
// live-stream preflight and (in cloud_transcribe.h) file transcription.
//
// Every exchange builds its own HTTP request and shares nothing with other
// calls: no state, no lock, no cached token or balance; any number may run at
// once. Each blocks its thread until the answer is read (call from a task).
//
// Every failure ends as exactly one `CloudError`; the service's own texts and
// bodies never reach it. The device token goes only to the host of the base
// URL, only over https unless that host is loopback, in a header marked
// sensitive (never logged), and redirects that leave the origin are refused.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/types.h"
#include "core/environment.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/result.h"

namespace sonvale::cloud {

class CloudError {
 public:
  enum class Kind { Unauthorized, NoCredits, TooManyStreams, Network, Server, Failed, Paused, Local };

  CloudError(Kind kind) : kind_(kind) {}  // NOLINT: a kind is an error
  static CloudError local(std::string detail) {
    CloudError e(Kind::Local);
    e.detail_ = std::move(detail);
    return e;
  }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // {"kind":"NoCredits"}, or {"kind":"Local","detail":"..."}.
  Json to_json() const;
  // The command's error: the object itself.
  Error to_error() const { return Error::object(to_json()); }

 private:
  Kind kind_;
  std::string detail_;
};

std::string_view kind_name(CloudError::Kind kind);

// A value or a CloudError.
template <class T>
struct CloudResult {
  CloudResult(T v) : value(std::move(v)) {}                // NOLINT
  CloudResult(CloudError e) : error(std::move(e)) {}       // NOLINT
  CloudResult(CloudError::Kind k) : error(CloudError(k)) {}  // NOLINT
  explicit operator bool() const { return value.has_value(); }
  std::optional<T> value;
  std::optional<CloudError> error;
};

// Time limits of one exchange: the balance, pack and preflight requests
// answer quickly or not at all; an upload includes the service's work.
inline constexpr std::chrono::seconds kQuickTimeout{20};
inline constexpr std::chrono::seconds kUploadTimeout{900};

// The built-in root of the service, used when SONVALE_API_BASE does not hold
// an http(s) URL.
inline constexpr std::string_view kDefaultApiBase = "https://api.sonvale.app";

// SONVALE_API_BASE when it is set and holds an absolute http(s) URL with a
// host (blanks around it are ignored, as a URL reader would); otherwise the
// built-in address of the service. Read anew on every call; never fails.
std::string api_base();

// The value of the environment variable `var` read as a service base, by the
// rule above; `fallback` when it is unset or not such a URL.
std::string base_from_environment(environment::Name var, std::string_view fallback);

// `path` (absolute) resolved against `base`: the scheme, host and port of
// the base, its own path, query, fragment and user info dropped. None when
// the base is not an absolute URL with a host.
std::optional<std::string> endpoint(std::string_view base, std::string_view path);

// `key=value` pairs joined by "&", form-urlencoded (space as "+").
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

// The status of a refused answer as a kind; only a 503 reads the body, to
// tell a paused service from an unavailable one.
CloudError error_from_status(uint16_t status, std::string_view body_of_503);
// True when a 503 body is a JSON object whose `error` is the text
// "cloud_paused": the service has paused cloud use. Its AI service answers
// the same way (ai/cloud_ai.h).
bool is_cloud_paused(std::string_view body);
// The same for a started transfer (its body read only for 503).
CloudError error_from_response(http::Transfer& response);

// GET /v1/credits.
CloudResult<Credits> fetch_credits(const std::string& token, const std::string& base);
// GET /v1/credits/packs: the packs on sale.
CloudResult<std::vector<CreditPack>> fetch_credit_packs(const std::string& token, const std::string& base);
// GET /v1/stt/preflight with the query in ascending byte order of the keys;
// only 204 lets the stream open.
CloudResult<Json> stream_preflight(const std::string& token, const std::string& base,
                                   const std::map<std::string, std::string>& query);

// The bearer request of every exchange: method, URL and query, headers.
// Refuses (Local) a URL that the token may not travel to.
CloudResult<http::Request> authorized_request(const std::string& token, const std::string& base,
                                              std::string_view method, std::string_view path,
                                              const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace sonvale::cloud
