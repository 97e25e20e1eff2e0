#pragma once
// One small HTTPS GET with hard time-outs and a cap on what is kept: enough to
// fetch a few lines from a web server without ever hanging or filling memory.

#include "platform/http.h"

#include <cstddef>
#include <optional>
#include <string>

namespace lumbra::platform {

struct HttpsGetOptions {
  std::string user_agent;
  long resolve_timeout_ms = 3000;
  long connect_timeout_ms = 3000;
  long send_timeout_ms = 3000;
  // The longest silence allowed while waiting for or reading the response.
  long receive_timeout_ms = 5000;
  // Collecting stops, without error, once this many bytes or more are held.
  std::size_t max_bytes = 65536;
  // Trust only this PEM file instead of the system's certificate authorities
  // (libcurl only; the Windows client always takes the system's).
  std::optional<std::string> ca_file;
};

// Where a request gave up, in the order a request goes through.
enum class HttpsStage {
  None,          // answered; the status may still be anything
  CreateClient,  // no client could be set up
  OpenRequest,   // the address cannot be turned into a request
  Connect,       // the server could not be reached
  Send,          // name lookup, TLS or certificate checks, or sending failed
  Receive,       // no response headers arrived
  Read,          // the body broke off after the headers
};

struct HttpsGetResult {
  HttpsStage failed = HttpsStage::None;
  HttpFailure failure = HttpFailure::None;  // the kind of failure behind `failed`
  std::string error;                        // the client's description of it
  long status = 0;                          // the final response's status; 0 when none arrived
  std::string body;                         // at most max_bytes plus one read piece
};

// Only https is spoken, redirects included; certificate and host name checks
// are always on.
HttpsGetResult https_get(const std::string& url, const HttpsGetOptions& options);

}  // namespace lumbra::platform
