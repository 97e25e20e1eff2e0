#pragma once
// One HTTP exchange with a model service over libcurl: one handle per call,
// nothing kept between calls, stopped at once by the thread's cancel flag.

#include "contract/expected.h"
#include "platform/curl_handle.h"

#include <curl/curl.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The body's receiver, told the answer's status; false stops the transfer.
using BodySink = std::function<bool(long status, std::string_view chunk)>;

struct Exchange {
  CURLcode code = CURLE_OK;
  // The final status line and its headers arrived: failures after this point
  // happened while reading the body.
  bool answered = false;
  long status = 0;
  std::string error;  // curl's description when code != CURLE_OK
  bool timed_out = false;
  bool cancelled = false;  // the thread's work was stopped; the connection is closed
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer

  // The first header of that name (any letter case).
  std::optional<std::string> header(std::string_view name) const;
};

// A configured handle (http and https only), or the "cannot build the client" text.
Expected<platform::EasyHandle> make_client(long timeout_secs);

// GET, or POST of a JSON body; `extra_headers` are whole lines ("Name: value").
// Proxies from the environment apply, except to this machine.
Exchange perform(CURL* curl, const std::string& url, const std::string* post_body,
                 const BodySink& sink, const std::vector<std::string>& extra_headers = {});

// An answer read whole, up to its bound: a success answer up to `limit`
// bytes, any other up to ERROR_BODY_LIMIT. Reading stops at the bound.
struct Collected {
  Exchange exchange;
  // A failed answer past its bound keeps its start; a body that broke off reads
  // as empty, as does a success answer past `limit`.
  std::string body;
  bool too_large = false;  // a success answer passed `limit`
};
Collected collect(CURL* curl, const std::string& url, const std::string* post_body,
                  std::size_t limit, const std::vector<std::string>& extra_headers = {});
// "{what} 响应过大（超过 N MiB），已停止读取"
std::string too_large_text(std::string_view what, std::size_t limit);

}  // namespace lumbra::http
