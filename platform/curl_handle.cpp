#include "platform/curl_handle.h"

#include <mutex>

namespace lumbra::platform {

CURLcode curl_init_once() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

}  // namespace lumbra::platform
