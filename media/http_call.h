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
// "404 Not Found", or the bare number for a code without a known phrase.
std::string status_text(long code);
bool is_success(long code);

// The body's receiver; false stops the transfer.
using BodySink = std::function<bool(std::string_view)>;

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

// A configured handle (http and https only, proxies never for this machine),
// or the "cannot build the client" text.
Expected<platform::EasyHandle> make_client(long timeout_secs);

// GET, or POST of a JSON body; `extra_headers` are whole lines ("Name: value").
Exchange perform(CURL* curl, const std::string& url, const std::string* post_body,
                 const BodySink& sink, const std::vector<std::string>& extra_headers = {});

}  // namespace lumbra::http
