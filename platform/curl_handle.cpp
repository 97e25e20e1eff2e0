/*
 * Shared libcurl setup: a global init run once, whose code every caller gets back, and a mapping
 * from libcurl codes to failure kinds.
 */
#include "platform/curl_handle.h"

#include <cerrno>
#include <mutex>

namespace lumbra::platform {

CURLcode curl_init_once() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  // call_once makes concurrent first callers wait for the single init; a failed init is remembered
  // and returned, never retried.
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

HttpFailure failure_of(CURLcode code, long os_errno) {
  if (code == CURLE_OK) return HttpFailure::None;
  // A timeout is recognised from either the curl code or the OS errno. It is checked before the
  // switch, so a connect failure caused by ETIMEDOUT reads as TimedOut.
  if (code == CURLE_OPERATION_TIMEDOUT || os_errno == ETIMEDOUT) return HttpFailure::TimedOut;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpFailure::Resolve;
    case CURLE_COULDNT_CONNECT:
      return HttpFailure::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return HttpFailure::Tls;
    default:
      return HttpFailure::Other;
  }
}

void use_proxy_unless_loopback(CURL* curl, const std::string& url) {
  // "" turns every proxy off; null leaves the environment's in force.
  curl_easy_setopt(curl, CURLOPT_PROXY, is_loopback_url(url) ? "" : nullptr);
}

}  // namespace lumbra::platform
