// A small HTTP client over libcurl for the outside services: one request per
// `Transfer`, its body read piece by piece as it arrives.
//
// - Time limits are per request (connect, whole exchange); none by default.
// - `interrupt` is asked at every wake-up of the transfer (at least every
//   `kPollInterval`) and from libcurl's progress callback, so a cancel ends
//   the transfer at any stage: connecting, waiting for the head, reading.
// - Headers marked sensitive never appear in `describe()` or any diagnostic;
//   URLs shown in diagnostics lose their user info and query (`redact_url`).
// - Redirects are followed only where the caller's rule allows the target;
//   sensitive headers are dropped when a redirect leaves the origin.
// - Loopback addresses never go through a proxy.
// - A header value with a line break or a NUL is refused before anything is
//   sent, so an outside text can never add headers of its own.
//
// A Transfer is used from one thread at a time; any number may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonvale::http {

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;  // a credential: never printed
};

// Decides whether a redirect to `target` (an absolute URL) is followed;
// `first` is the URL the request was made to.
using RedirectRule = std::function<bool(const std::string& first, const std::string& target)>;

// No redirect is followed: the 3xx answer is the response.
RedirectRule no_redirects();
// Up to 10 redirects to http or https URLs anywhere.
RedirectRule follow_redirects();
// Only redirects that keep the scheme, host and port of the first URL.
RedirectRule same_origin_redirects();

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // sent as is (set Content-Type yourself)
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's default
  std::chrono::milliseconds timeout{0};          // whole exchange; 0: none
  RedirectRule redirects = follow_redirects();
};

struct Failure {
  enum class Kind {
    Transport,    // could not connect, TLS, protocol, a body cut short, a bad URL
    Interrupted,  // the caller's interrupt said stop
    TimedOut,     // a time limit of the request struck
  };
  Kind kind = Kind::Transport;
  std::string message;  // libcurl's description (or ours for a refused header)
  // The host's name did not resolve or no connection to it could be made:
  // most often a machine without a network.
  bool host_unreachable = false;
};

class Transfer {
 public:
  Transfer(Request request, std::function<bool()> interrupt = nullptr);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sends the request and waits for the response head (following redirects
  // as the rule allows). False on failure, see `failure()`.
  bool start();

  uint16_t status() const { return status_; }
  // A response header by case-insensitive name (the last one when repeated).
  std::optional<std::string> header(std::string_view name) const;
  // The URL that finally answered.
  const std::string& effective_url() const { return url_; }

  // Waits for the next piece of the body and puts it into `out` (replacing
  // its content). False at the end of the body, or on failure (then
  // `failure()` is set).
  bool next_chunk(std::string& out);
  // Reads the rest of the body into `out`. False on failure; what arrived
  // before the failure stays in `out`.
  bool read_to_end(std::string& out);

  const std::optional<Failure>& failure() const { return failure_; }

  // "POST http://host/path" with sensitive headers as "<redacted>".
  std::string describe() const;

 private:
  struct Impl;
  enum class Wait { Ready, Done, Failed };
  bool start_one();
  // Drives the transfer until `ready` holds, it completes, or it fails.
  Wait run_until(const std::function<bool()>& ready);
  void fail(Failure f);

  Request req_;
  std::function<bool()> interrupt_;
  std::unique_ptr<Impl> impl_;
  std::string url_;
  uint16_t status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<Failure> failure_;
  bool body_done_ = false;
};

// "429 Too Many Requests"; "599 <unknown status code>" for a code without a
// standard reason phrase.
std::string status_text(uint16_t status);

// The URL without user info, query and fragment, for diagnostics.
std::string redact_url(std::string_view url);

// Parts of an absolute URL, or none when it does not parse.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets
  uint16_t port = 0;   // the scheme's default when not written
};
std::optional<UrlParts> parse_url(std::string_view url);

// True for localhost, 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);

// True when a token or key may be sent to `url`: https, or plain http to a
// loopback host (the tests' fake services). Where it goes is the caller's
// rule; this only says whether the wire is fit for it.
bool credentials_allowed(std::string_view url);

}  // namespace sonvale::http
