// The HTTP exchange over libcurl: one easy handle per call.
#include "platform/http.h"

#include "platform/cancel.h"
#include "platform/curl_handle.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <arpa/inet.h>

#include <memory>

namespace lumbra::platform {

namespace {

// Shared by the header and body callbacks through their user pointers. `last_status` holds the
// code of the latest status line, so an interim 1xx code is replaced once the final status line
// arrives, and the sink is told the final one.
struct TransferState {
  HttpExchange* exchange;
  const BodySink* sink;
  long last_status = 0;
};

// libcurl calls this once per header line, including each status line and the blank line ending
// each header block. Any return other than size * count would abort the transfer, so every line is
// accepted.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<TransferState*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    state.exchange->headers.clear();  // an interim answer's headers are not the final ones
    // "HTTP/1.1 200 OK": the code follows the first space.
    const auto space = line.find(' ');
    long code = 0;
    if (space != std::string_view::npos) {
      // Reads the digits after the first space. For "HTTP/2 404\r\n" the space is at index 6 and
      // the digits give 404. A status line without a space leaves the code at 0, which keeps the
      // blank line from marking the exchange answered.
      for (auto pos = space + 1; pos < line.size() && line[pos] >= '0' && line[pos] <= '9'; ++pos)
        code = code * 10 + (line[pos] - '0');
    }
    state.last_status = code;
  } else if (line == "\r\n" || line == "\n") {
    // An interim 1xx answer is followed by the real one.
    if (state.last_status >= 200) state.exchange->answered = true;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    // Trims leading spaces and tabs and trailing CR, LF and spaces. "Content-Type:
    // text/plain\r\n" gives the name "Content-Type" and the value "text/plain". The name keeps its
    // letter case because header() folds case when it compares.
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    state.exchange->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

// Body bytes only come after the final headers, so `answered` is set here as well.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<TransferState*>(user);
  state.exchange->answered = true;
  const std::size_t length = size * count;
  try {
    // Returning 0 instead of `length` makes libcurl end the transfer with a write error, which is
    // how a sink's false stops it.
    if (!(*state.sink)(state.last_status, std::string_view(data, length))) return 0;
  } catch (...) {
    // Nothing may unwind through libcurl.
    return 0;
  }
  return length;
}

struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// curl_easy_perform, but looking at the thread's cancel flag while it waits:
// a stopped request is abandoned at once and its connection closed.
CURLcode perform_stoppable(CURL* curl, bool& cancelled) {
  // A thread with no cancel flag cannot be stopped, so the plain blocking call is enough.
  if (!current_cancel_flag()) return curl_easy_perform(curl);
  if (cancel_requested()) {
    cancelled = true;
    return CURLE_ABORTED_BY_CALLBACK;
  }
  // A multi handle drives the same easy handle in steps, so the flag can be checked between waits.
  std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), curl) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  for (;;) {
    if (cancel_requested()) {
      cancelled = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    // When nothing is running the transfer is over, and the result comes from this handle's done
    // message. If no message matches, the result stays CURLE_OK.
    if (running == 0) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &left))
        if (message->msg == CURLMSG_DONE && message->easy_handle == curl)
          result = message->data.result;
      break;
    }
    // Each wait lasts at most CANCEL_POLL, which bounds how late a cancel is noticed.
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(CANCEL_POLL.count()), nullptr);
  }
  // The easy handle is detached before the multi handle is destroyed at return, so the getinfo
  // calls that follow still work on it.
  curl_multi_remove_handle(multi.get(), curl);
  return result;
}

}  // namespace

HttpExchange http_exchange(const HttpRequest& request, const BodySink& sink) {
  HttpExchange exchange;
  if (const auto rc = curl_init_once(); rc != CURLE_OK) {
    exchange.failure = HttpFailure::Setup;
    exchange.error = fmt::format("创建 HTTP 客户端失败：{}", curl_easy_strerror(rc));
    return exchange;
  }
  EasyHandle handle(curl_easy_init());
  if (!handle) {
    exchange.failure = HttpFailure::Setup;
    exchange.error = "创建 HTTP 客户端失败：curl_easy_init 没有返回句柄";
    return exchange;
  }
  CURL* curl = handle.get();
  // Calls run on worker threads; signals would hit whichever thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A limit of 0 seconds gives 0 ms, which libcurl takes as no time limit. A limit of 30 seconds
  // gives 30000 ms.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeout_secs * 1000L);
  // The endpoint comes from the user's settings: never let it read files or
  // speak other protocols.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!request.user_agent.empty())
    curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());

  // The handle points at `state` and `error_buffer` in this frame, so they must live until the
  // transfer ends.
  TransferState state{&exchange, &sink};
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Over http to this machine a proxy would read the key in clear.
  use_proxy_unless_loopback(curl, request.url);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
  curl_slist* list = nullptr;
  if (request.json_body) list = curl_slist_append(list, "Content-Type: application/json");
  for (const auto& line : request.header_lines) list = curl_slist_append(list, line.c_str());
  // libcurl does not copy the header list. HeaderList keeps the list alive through the transfer
  // and frees it when the function returns.
  const HeaderList headers(list);
  if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  if (const std::string* body = request.json_body) {
    // Setting the post fields turns the request into a POST. The body is the caller's string and
    // is not copied, so it must outlive the call.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  bool cancelled = false;
  const CURLcode code = perform_stoppable(curl, cancelled);
  // The status is read even after a failure. It stays 0 when no status line arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &exchange.status);
  if (cancelled) {
    exchange.failure = HttpFailure::Cancelled;
  } else if (code != CURLE_OK) {
    // libcurl's detailed text is used when it wrote one; otherwise the generic text for the code
    // is used.
    exchange.error =
        error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
    long os_errno = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
    exchange.failure = failure_of(code, os_errno);
  }
  // The handle must not keep a pointer into this frame.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  return exchange;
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

}  // namespace lumbra::platform
