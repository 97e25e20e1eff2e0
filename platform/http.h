#pragma once
// One HTTP exchange, GET or POST of JSON, over the system's HTTP client: one
// connection per call, nothing kept between calls, proxies as the system sets
// them but never for this machine, stopped at once by the thread's cancel flag.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumbra::platform {

// Why an exchange ended early; callers word their own texts from these.
enum class HttpFailure {
  None,
  Setup,      // no client could be set up; `error` is the whole text to show
  Resolve,    // the host name could not be resolved
  Connect,    // nobody accepted the connection
  TimedOut,   // the time limit passed
  Tls,        // TLS failed or the certificate was refused
  Cancelled,  // the thread's work was stopped; the connection is closed
  Other,      // anything else, a body sink saying stop included
};

struct HttpRequest {
  std::string url;  // http or https only
  // POSTed as application/json when set; a GET otherwise.
  const std::string* json_body = nullptr;
  std::vector<std::string> header_lines;  // whole lines, "Name: value"
  long timeout_secs = 0;                  // the whole exchange, answer included
  std::string user_agent;                 // none sent when empty
};

// The body's receiver, told the answer's status; false stops the transfer.
using BodySink = std::function<bool(long status, std::string_view chunk)>;

struct HttpExchange {
  HttpFailure failure = HttpFailure::None;
  // The HTTP library's or the system's description of the failure; empty when
  // there was none or the work was cancelled.
  std::string error;
  // The final status line and its headers arrived: failures after this point
  // happened while reading the body.
  bool answered = false;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer

  bool failed() const { return failure != HttpFailure::None; }
  // The first header of that name (any letter case).
  std::optional<std::string> header(std::string_view name) const;
};

HttpExchange http_exchange(const HttpRequest& request, const BodySink& sink);

// The host of an address as the HTTP client reads it (lower case, IPv6
// without brackets); none when it cannot read the address.
std::optional<std::string> url_host(const std::string& url);
// Whether the address names this machine: 127.0.0.0/8, ::1 (also as
// ::ffff:127.x.x.x) or localhost.
bool is_loopback_url(const std::string& url);
// Whether what is sent to `url` is private on the way: https to a host the
// HTTP client can read, or http to this machine. The scheme is matched in any
// letter case.
bool travels_privately(const std::string& url);

}  // namespace lumbra::platform
