// The update service on the wire: the check's GET and the bundle's download.
//
// - The bearer token travels in a header marked sensitive (never logged) and
//   only to the endpoint's own origin: a download elsewhere goes without it,
//   and the HTTP client drops it on a redirect that leaves the origin.
// - Only https is spoken, except to loopback hosts (the tests' fakes);
//   redirects go to https, or from loopback to loopback, at most 10 in a row.
// Each call blocks its thread (call from a task) and shares nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.h"
#include "core/result.h"

namespace sonvale::updates {

// "Bearer {token}", or none for a token that is blank, holds a line break or
// would make a header value with a control character.
std::optional<std::string> authorization_header(std::string_view token);

// Overwrites a secret's bytes before the memory goes back, then empties it.
void wipe(std::string& secret);

// The redirect rule of the check and the download (see above).
http::RedirectRule updater_redirect_policy();

// True when both URLs parse and share scheme, host and port.
bool same_origin(std::string_view a, std::string_view b);

// One GET of the filled-in endpoint. The release document, or none for 204;
// an error (for the diagnostics) for anything else that is not 2xx, a
// transport failure, the time limit, or a document past `max_bytes`.
Result<std::optional<std::string>> fetch_release_document(const std::string& url, const std::string& authorization,
                                                          std::chrono::milliseconds timeout, size_t max_bytes);

struct DownloadProgress {
  uint64_t downloaded = 0;        // bytes so far
  std::optional<uint64_t> total;  // the announced Content-Length, when valid
};

struct DownloadRequest {
  std::string url;
  std::optional<std::string> authorization;  // sent only by the caller's choice
  std::chrono::steady_clock::time_point deadline;
  size_t max_bytes = 0;
};

struct Download {
  std::string bytes;
  DownloadProgress progress;  // the final count and the announced total
};

// Downloads the whole body into memory, calling `on_chunk` once per piece
// received with the count so far. Fails on a status outside 2xx, a transport
// failure (a body cut short included), the deadline, or a body longer than
// `max_bytes`, announced or not.
Result<Download> download_bundle(const DownloadRequest& request,
                                 const std::function<void(const DownloadProgress&)>& on_chunk);

}  // namespace sonvale::updates
