#pragma once
// libcurl handles owned by RAII, the one-time global set-up, how its codes
// read as failure kinds, and the rule for proxies: everything the program's
// libcurl clients share.

#include "platform/http.h"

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

// The kind of failure behind a libcurl code; `os_errno` is CURLINFO_OS_ERRNO.
HttpFailure failure_of(CURLcode code, long os_errno);

// Proxies from the environment apply to `url`, except when it names this
// machine: a proxy between us and ourselves can only read what we send.
void use_proxy_unless_loopback(CURL* curl, const std::string& url);

}  // namespace lumbra::platform
