#include "platform/https_get.h"

#include "platform/curl_handle.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>

namespace lumbra::platform {

namespace {

// The body is taken in pieces of this size, so the cap is overshot by less than one.
constexpr std::size_t READ_PIECE = 1024;
constexpr long MAX_REDIRECTS = 5;

// What the callbacks saw, which tells how far a failed request got.
struct Progress {
  std::string body;
  std::size_t max_bytes = 0;
  bool capped = false;
  bool name_resolved = false;    // a socket was opened for an address
  bool request_started = false;  // connected (TLS included) and about to send
  bool headers_done = false;     // a final response's headers are complete
  long header_status = 0;
};

int on_socket(void* data, curl_socket_t, curlsocktype) {
  static_cast<Progress*>(data)->name_resolved = true;
  return CURL_SOCKOPT_OK;
}

int on_prereq(void* data, char*, char*, int, int) {
  auto& progress = *static_cast<Progress*>(data);
  progress.request_started = true;
  progress.headers_done = false;  // a redirect starts over
  return CURL_PREREQFUNC_OK;
}

std::size_t on_header(char* data, std::size_t, std::size_t size, void* user) {
  auto& progress = *static_cast<Progress*>(user);
  const std::string_view line(data, size);
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    long status = 0;
    for (std::size_t i = space == std::string_view::npos ? line.size() : space + 1;
         i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
      status = status * 10 + (line[i] - '0');
    progress.header_status = status;
    progress.headers_done = false;
  } else if ((line == "\r\n" || line == "\n") && progress.header_status >= 200) {
    progress.headers_done = true;  // 1xx interim answers are not the response
  }
  return size;
}

std::size_t on_body(char* data, std::size_t, std::size_t size, void* user) {
  auto& progress = *static_cast<Progress*>(user);
  std::size_t taken = 0;
  while (taken < size && progress.body.size() < progress.max_bytes) {
    const std::size_t piece = std::min(READ_PIECE, size - taken);
    progress.body.append(data + taken, piece);
    taken += piece;
  }
  if (progress.body.size() < progress.max_bytes) return size;
  // Enough: returning short makes libcurl stop here.
  progress.capped = true;
  return 0;
}

// Names the stage the way a request API with separate connect, send, receive
// and read calls would have reported it.
HttpsStage stage_of(CURLcode code, HttpFailure failure, const Progress& progress, CURL* curl) {
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && progress.capped)) return HttpsStage::None;
  // A redirect we will not follow (not https, or too many) leaves that
  // redirect as the answer, and its status tells the caller.
  if ((code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_TOO_MANY_REDIRECTS) &&
      progress.headers_done)
    return HttpsStage::None;
  if (code == CURLE_FAILED_INIT || code == CURLE_OUT_OF_MEMORY) return HttpsStage::CreateClient;
  if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL)
    return HttpsStage::OpenRequest;
  if (failure == HttpFailure::Connect) return HttpsStage::Connect;
  if (failure == HttpFailure::Resolve || failure == HttpFailure::Tls || code == CURLE_SEND_ERROR)
    return HttpsStage::Send;
  // Time-outs and broken connections: by how far the request got.
  if (progress.headers_done) return HttpsStage::Read;
  if (progress.request_started) return HttpsStage::Receive;
  curl_off_t connected_after = 0;
  curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected_after);
  if (connected_after > 0) return HttpsStage::Send;  // stuck in the TLS handshake
  // Stuck reaching the address, or still looking the name up.
  return progress.name_resolved ? HttpsStage::Connect : HttpsStage::Send;
}

}  // namespace

HttpsGetResult https_get(const std::string& url, const HttpsGetOptions& options) {
  HttpsGetResult result;
  if (const auto rc = curl_init_once(); rc != CURLE_OK) {
    result.failed = HttpsStage::CreateClient;
    result.failure = HttpFailure::Setup;
    result.error = curl_easy_strerror(rc);
    return result;
  }
  EasyHandle handle(curl_easy_init());
  if (!handle) {
    result.failed = HttpsStage::CreateClient;
    result.failure = HttpFailure::Setup;
    result.error = curl_easy_strerror(CURLE_FAILED_INIT);
    return result;
  }
  CURL* curl = handle.get();
  Progress progress;
  progress.max_bytes = std::max<std::size_t>(options.max_bytes, 1);
  // No Accept header: the request asks for nothing in particular.
  HeaderList headers(curl_slist_append(nullptr, "Accept:"));

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  use_proxy_unless_loopback(curl, url);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file->c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);  // that file and nothing else
  }

  // Name lookup and connecting share one limit here; the whole request can
  // never take longer than all four limits together; and a response that
  // stays silent for the receive limit counts as lost.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   options.resolve_timeout_ms + options.connect_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   options.resolve_timeout_ms + options.connect_timeout_ms +
                       options.send_timeout_ms + options.receive_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                   std::max(1L, (options.receive_timeout_ms + 999) / 1000));

  curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, on_socket);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &progress);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &progress);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &progress);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &progress);

  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  long os_errno = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
  const HttpFailure failure = failure_of(code, os_errno);
  // The stage goes by the code alone: a connection refused after a while is
  // still a failure to connect.
  result.failed = stage_of(code, failure_of(code, 0), progress, curl);
  if (result.failed != HttpsStage::None) {
    result.failure = failure;
    result.error = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  }
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  result.body = std::move(progress.body);
  return result;
}

}  // namespace lumbra::platform
