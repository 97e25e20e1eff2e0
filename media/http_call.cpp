/*
 * Turns HTTP bytes into text fit for messages, and collects a response body within a size bound.
 * collect runs one exchange through platform::http_exchange with a sink that holds the body to the
 * caller's limit for a 2xx status and to ERROR_BODY_LIMIT otherwise. valid_utf8, readable,
 * status_text and too_large_text shape what a caller shows.
 */
#include "media/http_call.h"

#include "contract/unicode.h"

#include <fmt/format.h>

namespace lumbra::http {

// Every ill-formed sequence becomes U+FFFD, so the text can go into JSON and
// onto the page.
std::string valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[pos]);
    // ASCII bytes are copied as they are; anything else goes through decode_at, whose length sets
    // how far to step.
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++pos;
      continue;
    }
    const auto scalar = unicode::decode_at(bytes, pos);
    unicode::append_utf8(out, scalar.value);
    pos += scalar.length;
  }
  return out;
}

// The first `count` scalars; a multi-byte character is never cut.
std::string first_scalars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  // For "中文abc" and a count of 2, two three-byte scalars are passed, giving the first six bytes;
  // text with fewer scalars is returned whole.
  for (std::size_t n = 0; n < count && pos < text.size(); ++n)
    pos += unicode::decode_at(text, pos).length;
  return std::string(text.substr(0, pos));
}

std::string readable(std::string_view text) {
  return first_scalars(text, ERROR_TEXT_SCALARS);
}

namespace {

const char* reason_phrase(long code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return nullptr;
  }
}

}  // namespace

// Unlisted codes have no phrase, so the bare number is given: 404 gives "404 Not Found", 418 gives
// "418".
std::string status_text(long code) {
  if (const char* reason = reason_phrase(code)) return fmt::format("{} {}", code, reason);
  return std::to_string(code);
}

// Only 2xx: a 304 or a redirect counts as an error status and gets the error body bound.
bool is_success(long code) {
  return code >= 200 && code <= 299;
}

Collected collect(const HttpRequest& request, std::size_t limit) {
  Collected got;
  bool cut = false;
  const platform::BodySink sink = [&](long status, std::string_view chunk) {
    const std::size_t bound = is_success(status) ? limit : ERROR_BODY_LIMIT;
    // Only what fits is taken: with a 1 MiB limit, 1,000,000 bytes held and a 100,000-byte chunk,
    // 48,576 bytes are appended, the cut is recorded and the sink returns false.
    if (chunk.size() > bound - got.body.size()) {
      got.body.append(chunk.substr(0, bound - got.body.size()));
      cut = true;
      return false;
    }
    got.body.append(chunk);
    return true;
  };
  got.exchange = platform::http_exchange(request, sink);
  const Exchange& exchange = got.exchange;
  // A cut 2xx body is dropped and flagged as too large, while a cut error body is kept as far as
  // it went; a failed exchange with no cut empties the body.
  if (cut && is_success(exchange.status)) {
    got.too_large = true;
    got.body.clear();
  } else if (exchange.failed() && !cut) {
    got.body.clear();  // a broken body reads as empty
  }
  return got;
}

std::string too_large_text(std::string_view what, std::size_t limit) {
  // Whole mebibytes, rounded down: a limit of 5 MiB reads 5.
  return fmt::format("{} 响应过大（超过 {} MiB），已停止读取", what, limit >> 20);
}

}  // namespace lumbra::http
