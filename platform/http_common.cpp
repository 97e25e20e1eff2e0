// What both HTTP clients share: reading headers back and the privacy rule.
#include "platform/http.h"

namespace lumbra::platform {

namespace {

std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::optional<std::string> HttpExchange::header(std::string_view name) const {
  const std::string want = folded(name);
  for (const auto& [key, value] : headers)
    if (folded(key) == want) return value;
  return std::nullopt;
}

bool travels_privately(const std::string& url) {
  const std::string scheme = folded(url.substr(0, url.find("://")));
  // The host is read by the client's own rules, so the one checked is the one it connects to.
  if (scheme == "https") return url_host(url).has_value();
  return scheme == "http" && is_loopback_url(url);
}

}  // namespace lumbra::platform
