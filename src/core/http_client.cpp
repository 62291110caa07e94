/*
 * Runs HTTP exchanges through libcurl's multi interface on the caller's thread, and takes URLs
 * apart to judge redirects, credentials and proxies. start sends the request, follows the
 * redirects that the request's rule allows, and returns once a response head is in; next_chunk
 * then drives the same transfer on for the body. Both wait in run_until, which works libcurl until
 * a condition holds, the transfer ends or the interrupt fires. The libcurl callbacks leave headers
 * and body bytes in an Impl, which is made anew for each hop.
 */
#include "core/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/channel.h"
#include "core/text_util.h"

namespace sonvale::http {

namespace {

// Each Transfer passes here when it is constructed; call_once makes threads that arrive together
// wait until the one initialisation is finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

// Refuses control characters, spaces, bytes outside ASCII and the colon, which would end the name
// early.
bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n)
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  return true;
}

bool valid_header_value(std::string_view v) {
  // A line break in a value would start another header line. The explicit length of 3 keeps the
  // zero byte in the searched set.
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    // libcurl allocates the returned string, so it is copied and then released with curl_free.
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// Resolves a Location value against the URL that sent it.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
  CurlUrl u;
  if (curl_url_set(u.h, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.h, CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return u.get(CURLUPART_URL);
}

bool same_origin(const std::string& a, const std::string& b) {
  auto pa = parse_url(a), pb = parse_url(b);
  return pa && pb && pa->scheme == pb->scheme && pa->host == pb->host && pa->port == pb->port;
}

}  // namespace

RedirectRule no_redirects() {
  return [](const std::string&, const std::string&) { return false; };
}

RedirectRule follow_redirects() {
  return [](const std::string&, const std::string& target) {
    auto p = parse_url(target);
    return p && (p->scheme == "http" || p->scheme == "https");
  };
}

RedirectRule same_origin_redirects() {
  // start passes the request's own URL as the first argument, not the previous hop's, so each hop
  // of a chain is held to the origin it began with.
  return [](const std::string& first, const std::string& target) { return same_origin(first, target); };
}

// The libcurl state of one hop. The handles keep raw pointers to this object, its error buffer and
// its header list, so it must not move while they exist.
struct Transfer::Impl {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* slist = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string pending;
  bool head_done = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::vector<std::pair<std::string, std::string>> headers;
  const std::function<bool()>* interrupt = nullptr;

  ~Impl() {
    // The easy handle must leave the multi handle before either is freed, and the header list goes
    // last because the easy handle refers to it.
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (slist) curl_slist_free_all(slist);
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* im = static_cast<Impl*>(self);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A status line begins a new head, for instance after a 100 Continue, so the headers of an
    // interim response are dropped.
    if (line.starts_with("HTTP/")) {
      im->headers.clear();
    } else if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(im->easy, CURLINFO_RESPONSE_CODE, &code);
      // The empty line ends a head, but a 1xx code is only interim: after a 103 the wait goes on
      // for the final response.
      if (code >= 200 || code == 0) im->head_done = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      im->headers.emplace_back(text::ascii_lower(line.substr(0, colon)), std::string(value));
    }
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto* im = static_cast<Impl*>(self);
    // Body bytes come after the head, so their arrival ends the wait for it too.
    im->head_done = true;
    im->pending.append(data, size * n);
    return size * n;
  }

  // A nonzero answer makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which run_until reports as
  // an interruption.
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* im = static_cast<Impl*>(self);
    return (im->interrupt && *im->interrupt && (*im->interrupt)()) ? 1 : 0;
  }
};

Transfer::Transfer(Request request, std::function<bool()> interrupt)
    : req_(std::move(request)), interrupt_(std::move(interrupt)), url_(req_.url) {
  global_init();
}

Transfer::~Transfer() = default;

void Transfer::fail(Failure f) {
  // The first failure is kept, so a later one cannot hide the cause.
  if (!failure_) failure_ = std::move(f);
}

// When a header is repeated, the last one wins, because the loop does not stop at the first match.
std::optional<std::string> Transfer::header(std::string_view name) const {
  std::optional<std::string> out;
  for (const auto& [n, v] : headers_)
    if (iequals(n, name)) out = v;
  return out;
}

// Returns true for any response head, error statuses included; false means that no usable response
// came. A redirect that is refused, cannot be resolved or would be the eleventh is handed to the
// caller as an ordinary response with its 3xx status.
bool Transfer::start() {
  for (int hops = 0;; ++hops) {
    if (!start_one()) return false;
    const bool redirect = status_ == 301 || status_ == 302 || status_ == 303 || status_ == 307 || status_ == 308;
    auto location = header("location");
    if (!redirect || !location || hops >= 10 || !req_.redirects) return true;
    auto target = resolve(url_, *location);
    if (!target || !req_.redirects(req_.url, *target)) return true;
    if (!same_origin(url_, *target)) {
      // The headers are erased from the stored request, so they stay away even if a later hop
      // returns to the first origin.
      std::erase_if(req_.headers, [](const Header& h) { return h.sensitive; });
    }
    // A 303 is followed with GET, a 301 or 302 turns only POST into GET, and 307 and 308 repeat
    // the method and body. The content type goes together with the body it described.
    if (status_ == 303 || ((status_ == 301 || status_ == 302) && req_.method == "POST")) {
      req_.method = "GET";
      req_.body.reset();
      std::erase_if(req_.headers, [](const Header& h) { return iequals(h.name, "content-type"); });
    }
    url_ = *target;
  }
}

bool Transfer::start_one() {
  // Replacing the Impl frees the previous hop's handles, along with any body of the redirect that
  // was not read.
  impl_ = std::make_unique<Impl>();
  status_ = 0;
  headers_.clear();
  body_done_ = false;
  auto& im = *impl_;
  im.interrupt = &interrupt_;

  bool has_content_type = false;
  for (const auto& h : req_.headers) {
    if (!valid_header_name(h.name) || !valid_header_value(h.value)) {
      // The message leaves the value out, and shows a name that is itself invalid as `?`.
      fail({Failure::Kind::Transport, fmt::format("invalid HTTP header `{}`", valid_header_name(h.name) ? h.name : "?")});
      return false;
    }
    if (iequals(h.name, "content-type")) has_content_type = true;
    im.slist = curl_slist_append(im.slist, (h.name + ": " + h.value).c_str());
  }
  // libcurl would otherwise add a form content type to a POST and an
  // Expect: 100-continue round trip to larger bodies.
  if (req_.body && !has_content_type) im.slist = curl_slist_append(im.slist, "Content-Type:");
  // A name with nothing after its colon tells libcurl to leave that header out.
  im.slist = curl_slist_append(im.slist, "Expect:");

  im.easy = curl_easy_init();
  im.multi = curl_multi_init();
  if (!im.easy || !im.multi) {
    fail({Failure::Kind::Transport, "could not create an HTTP handle"});
    return false;
  }
  CURL* e = im.easy;
  curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Signals belong to the whole process, so libcurl must not use them for timeouts when several
  // threads may be running.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, im.errbuf);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, im.slist);
  // Redirects are left to start, which asks the rule and drops the sensitive headers before each
  // new hop.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &im);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &im);
  // libcurl calls the progress callback only while progress reporting is on.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &im);
  if (req_.connect_timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req_.connect_timeout.count()));
  if (req_.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req_.timeout.count()));
  // An empty proxy string overrides the proxy environment variables, so a loopback address is
  // reached directly.
  if (auto p = parse_url(url_); p && is_loopback_host(p->host)) curl_easy_setopt(e, CURLOPT_PROXY, "");

  if (req_.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req_.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else if (req_.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req_.method.c_str());
  }
  if (req_.body) {
    // The explicit size lets the body contain zero bytes. libcurl does not copy the data, so
    // req_.body must stay unchanged until this transfer is over.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req_.body->data());
  } else if (req_.method == "POST") {
    // Without an explicit empty body, libcurl would try to obtain the POST data from its read
    // callback.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  }
  curl_multi_add_handle(im.multi, e);

  // Waits for the head only; body bytes that arrive in the same step stay in pending for
  // next_chunk.
  auto w = run_until([&im] { return im.head_done; });
  if (w == Wait::Failed) return false;
  if (w == Wait::Done && !im.head_done) {
    // The exchange ended cleanly yet no head was seen.
    fail({Failure::Kind::Transport, "the server sent no response"});
    return false;
  }
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  status_ = static_cast<uint16_t>(code);
  headers_ = im.headers;
  return true;
}

// Readiness is tested before the end of the transfer and before the interrupt, so bytes that have
// already arrived are handed over even when the transfer has since failed; the failure shows on
// the next call.
Transfer::Wait Transfer::run_until(const std::function<bool()>& ready) {
  auto& im = *impl_;
  for (;;) {
    if (ready()) return Wait::Ready;
    if (im.done) {
      if (im.result == CURLE_OK) return Wait::Done;
      Failure f;
      if (im.result == CURLE_ABORTED_BY_CALLBACK) {
        f.kind = Failure::Kind::Interrupted;
        f.message = "interrupted";
      } else {
        f.kind = im.result == CURLE_OPERATION_TIMEDOUT ? Failure::Kind::TimedOut : Failure::Kind::Transport;
        // The error buffer has the more detailed text but can be empty, in which case libcurl's
        // general text for the code is used.
        f.message = im.errbuf[0] != '\0' ? std::string(im.errbuf) : std::string(curl_easy_strerror(im.result));
        f.host_unreachable = im.result == CURLE_COULDNT_RESOLVE_HOST || im.result == CURLE_COULDNT_RESOLVE_PROXY ||
                             im.result == CURLE_COULDNT_CONNECT;
      }
      fail(std::move(f));
      return Wait::Failed;
    }
    // Asked on every round, and the poll below waits no longer than kPollInterval, so a quiet
    // connection does not delay an interruption for long.
    if (interrupt_ && interrupt_()) {
      fail({Failure::Kind::Interrupted, "interrupted"});
      return Wait::Failed;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(im.multi, &running);
    if (mc != CURLM_OK) {
      fail({Failure::Kind::Transport, curl_multi_strerror(mc)});
      return Wait::Failed;
    }
    int left = 0;
    // The transfer's own result comes only through this queue; the code from curl_multi_perform
    // speaks for the multi handle.
    while (CURLMsg* m = curl_multi_info_read(im.multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == im.easy) {
        im.done = true;
        im.result = m->data.result;
      }
    }
    if (ready() || im.done) continue;
    curl_multi_poll(im.multi, nullptr, 0, static_cast<int>(kPollInterval.count()), nullptr);
  }
}

// Hands over everything gathered since the last call, so chunk sizes vary. False means either the
// end or a failure, and failure_ tells which.
bool Transfer::next_chunk(std::string& out) {
  out.clear();
  if (!impl_ || failure_ || body_done_) return false;
  auto& im = *impl_;
  auto w = run_until([&im] { return !im.pending.empty(); });
  if (w == Wait::Ready) {
    out.swap(im.pending);
    im.pending.clear();
    return true;
  }
  if (w == Wait::Done) body_done_ = true;
  return false;
}

// After a failure, `out` still holds the part that was received before it.
bool Transfer::read_to_end(std::string& out) {
  out.clear();
  std::string piece;
  while (next_chunk(piece)) out += piece;
  return !failure_;
}

// Shows the request as it now stands: after a redirect, that is the last hop's URL, method and
// remaining headers.
std::string Transfer::describe() const {
  std::string s = fmt::format("{} {}", req_.method, redact_url(url_));
  for (const auto& h : req_.headers) s += fmt::format("\n{}: {}", h.name, h.sensitive ? "<redacted>" : h.value);
  return s;
}

std::string status_text(uint16_t status) {
  const char* reason = nullptr;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 103: reason = "Early Hints"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non-Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 425: reason = "Too Early"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: break;
  }
  // A code outside the table keeps its number: 299 gives "299 <unknown status code>".
  return fmt::format("{} {}", status, reason ? reason : "<unknown status code>");
}

std::string redact_url(std::string_view url) {
  std::string_view u = url.substr(0, url.find_first_of("?#"));
  auto scheme_end = u.find("://");
  if (scheme_end == std::string_view::npos) return std::string(u);
  auto auth_start = scheme_end + 3;
  auto auth_end = u.find('/', auth_start);
  auto authority = u.substr(auth_start, auth_end == std::string_view::npos ? std::string_view::npos : auth_end - auth_start);
  // The last @ ends the user information, so with "u:p@q@h" everything before "h" is removed.
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(u);
  return std::string(u.substr(0, auth_start)) + std::string(u.substr(auth_start + at + 1));
}

std::optional<UrlParts> parse_url(std::string_view url) {
  CurlUrl u;
  std::string s(url);
  if (curl_url_set(u.h, CURLUPART_URL, s.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = u.get(CURLUPART_SCHEME);
  auto host = u.get(CURLUPART_HOST);
  // The flag makes libcurl supply the scheme's usual port, 80 for http or 443 for https, when the
  // URL names none.
  auto port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host) return std::nullopt;
  UrlParts p;
  p.scheme = text::ascii_lower(*scheme);
  p.host = text::ascii_lower(*host);
  // An IPv6 host comes in brackets; "[::1]" becomes "::1", the form that inet_pton reads.
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  if (port) {
    try {
      int v = std::stoi(*port);
      // A port outside 1 to 65535 is not stored, and the URL still counts as parsed.
      if (v > 0 && v < 65536) p.port = static_cast<uint16_t>(v);
    } catch (...) {
    }
  }
  return p;
}

// Judges the text alone and looks no name up: apart from "localhost", a host name is not loopback
// even if it resolves to such an address.
bool is_loopback_host(std::string_view host) {
  std::string h = text::ascii_lower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// Plain http passes only for a loopback host, and a URL that does not parse is refused.
bool credentials_allowed(std::string_view url) {
  auto p = parse_url(url);
  if (!p) return false;
  return p->scheme == "https" || (p->scheme == "http" && is_loopback_host(p->host));
}

}  // namespace sonvale::http
