#include "platform/curl_handle.h"

#include <arpa/inet.h>

#include <mutex>

namespace lumbra::platform {

CURLcode curl_init_once() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

namespace {

struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

}  // namespace

std::optional<std::string> url_host(const std::string& url) {
  std::unique_ptr<CURLU, UrlCleanup> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  char* part = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK) return std::nullopt;
  std::string host(part);
  curl_free(part);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return host;
}

bool is_loopback_url(const std::string& url) {
  const auto host = url_host(url);
  if (!host) return false;
  if (*host == "localhost") return true;
  // libcurl has already turned every IPv4 spelling ("127.1", "0x7f.0.0.1",
  // "2130706433") into dotted decimal.
  in_addr v4{};
  if (::inet_pton(AF_INET, host->c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host->c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool travels_privately(const std::string& url) {
  std::string scheme = url.substr(0, url.find("://"));
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The host is read by libcurl's own rules, so the one checked is the one it connects to.
  if (scheme == "https") return url_host(url).has_value();
  return scheme == "http" && is_loopback_url(url);
}

void use_proxy_unless_loopback(CURL* curl, const std::string& url) {
  // "" turns every proxy off; null leaves the environment's in force.
  curl_easy_setopt(curl, CURLOPT_PROXY, is_loopback_url(url) ? "" : nullptr);
}

}  // namespace lumbra::platform
