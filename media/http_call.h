#pragma once
// Exchanges with model and map services: what their answers are read into,
// over the platform's HTTP client.

#include "platform/http.h"

#include <string>
#include <string_view>

namespace lumbra::http {

// Every ill-formed sequence becomes U+FFFD, so the text can go into JSON and
// onto the page.
std::string valid_utf8(std::string_view bytes);
// The first `count` scalars; a multi-byte character is never cut.
std::string first_scalars(std::string_view text, std::size_t count);
// An error text from a service, cut to what a person reads: the first
// ERROR_TEXT_SCALARS characters.
inline constexpr std::size_t ERROR_TEXT_SCALARS = 300;
std::string readable(std::string_view text);
// "404 Not Found", or the bare number for a code without a known phrase.
std::string status_text(long code);
bool is_success(long code);

// The most of a model's reply or model list that is read: far above any real
// answer, low enough that a runaway service cannot fill memory.
inline constexpr std::size_t REPLY_LIMIT = std::size_t{8} << 20;
// The most of a failed answer that is read; only its start is ever shown.
inline constexpr std::size_t ERROR_BODY_LIMIT = std::size_t{64} << 10;

using Exchange = platform::HttpExchange;
using platform::HttpFailure;
using platform::HttpRequest;

// An answer read whole, up to its bound: a success answer up to `limit`
// bytes, any other up to ERROR_BODY_LIMIT. Reading stops at the bound.
struct Collected {
  Exchange exchange;
  // A failed answer past its bound keeps its start; a body that broke off reads
  // as empty, as does a success answer past `limit`.
  std::string body;
  bool too_large = false;  // a success answer passed `limit`
};
Collected collect(const HttpRequest& request, std::size_t limit);
// "{what} 响应过大（超过 N MiB），已停止读取"
std::string too_large_text(std::string_view what, std::size_t limit);

}  // namespace lumbra::http
