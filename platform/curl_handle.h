#pragma once
// libcurl handles owned by RAII, and the one-time global set-up, shared by
// every HTTP client in the program.

#include <curl/curl.h>

#include <memory>

namespace lumbra::platform {

struct CurlCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, CurlCleanup>;
using HeaderList = std::unique_ptr<curl_slist, CurlCleanup>;

// curl_global_init is not thread-safe: the first client of any thread runs it once.
CURLcode curl_init_once();

}  // namespace lumbra::platform
