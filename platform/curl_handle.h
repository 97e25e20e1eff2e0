#pragma once
// libcurl handles owned by RAII, the one-time global set-up, and the rule for
// proxies: everything every HTTP client in the program shares.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace lumbra::platform {

struct CurlCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, CurlCleanup>;
using HeaderList = std::unique_ptr<curl_slist, CurlCleanup>;

// curl_global_init is not thread-safe: the first client of any thread runs it once.
CURLcode curl_init_once();

// The host of an address as libcurl reads it (IPv4 in dotted decimal, IPv6
// without brackets, lower case); none when libcurl cannot read the address.
std::optional<std::string> url_host(const std::string& url);
// Whether the address names this machine: 127.0.0.0/8, ::1 (also as
// ::ffff:127.x.x.x) or localhost.
bool is_loopback_url(const std::string& url);
// Whether what is sent to `url` is private on the way: https to a host libcurl
// can read, or http to this machine. The scheme is matched in any letter case.
bool travels_privately(const std::string& url);
// Proxies from the environment apply to `url`, except when it names this
// machine: a proxy between us and ourselves can only read what we send.
void use_proxy_unless_loopback(CURL* curl, const std::string& url);

}  // namespace lumbra::platform
