#include "media/http_call.h"

#include "platform/cancel.h"
#include "contract/unicode.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cerrno>
#include <memory>

namespace lumbra::http {

// Every ill-formed sequence becomes U+FFFD, so the text can go into JSON and
// onto the page.
std::string valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[pos]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++pos;
      continue;
    }
    const auto scalar = unicode::decode_at(bytes, pos);
    unicode::append_utf8(out, scalar.value);
    pos += scalar.length;
  }
  return out;
}

// The first `count` scalars; a multi-byte character is never cut.
std::string first_scalars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n)
    pos += unicode::decode_at(text, pos).length;
  return std::string(text.substr(0, pos));
}

std::string readable(std::string_view text) {
  return first_scalars(text, ERROR_TEXT_SCALARS);
}

namespace {

const char* reason_phrase(long code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return nullptr;
  }
}

}  // namespace

std::string status_text(long code) {
  if (const char* reason = reason_phrase(code)) return fmt::format("{} {}", code, reason);
  return std::to_string(code);
}

bool is_success(long code) {
  return code >= 200 && code <= 299;
}

// ---------------------------------------------------------------------------
// libcurl underneath: one easy handle per call, nothing kept between calls.

using platform::EasyHandle;
using platform::HeaderList;

namespace {

struct TransferState {
  Exchange* exchange;
  const BodySink* sink;
  long last_status = 0;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<TransferState*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    state.exchange->headers.clear();  // an interim answer's headers are not the final ones
    // "HTTP/1.1 200 OK": the code follows the first space.
    const auto space = line.find(' ');
    long code = 0;
    if (space != std::string_view::npos) {
      for (auto pos = space + 1; pos < line.size() && line[pos] >= '0' && line[pos] <= '9'; ++pos)
        code = code * 10 + (line[pos] - '0');
    }
    state.last_status = code;
  } else if (line == "\r\n" || line == "\n") {
    // An interim 1xx answer is followed by the real one.
    if (state.last_status >= 200) state.exchange->answered = true;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    state.exchange->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<TransferState*>(user);
  state.exchange->answered = true;
  const std::size_t length = size * count;
  try {
    if (!(*state.sink)(state.last_status, std::string_view(data, length))) return 0;
  } catch (...) {
    // Nothing may unwind through libcurl.
    return 0;
  }
  return length;
}

}  // namespace

// A configured handle, or the "cannot build the client" text.
Expected<EasyHandle> make_client(long timeout_secs) {
  if (const auto rc = platform::curl_init_once(); rc != CURLE_OK)
    return Failure{fmt::format("创建 HTTP 客户端失败：{}", curl_easy_strerror(rc))};
  EasyHandle handle(curl_easy_init());
  if (!handle) return Failure{"创建 HTTP 客户端失败：curl_easy_init 没有返回句柄"};
  CURL* curl = handle.get();
  // Calls run on worker threads; signals would hit whichever thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_secs * 1000L);
  // The endpoint comes from the user's settings: never let it read files or
  // speak other protocols.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  return handle;
}

namespace {

struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// curl_easy_perform, but looking at the thread's cancel flag while it waits:
// a stopped request is abandoned at once and its connection closed.
CURLcode perform_stoppable(CURL* curl, bool& cancelled) {
  if (!platform::current_cancel_flag()) return curl_easy_perform(curl);
  if (platform::cancel_requested()) {
    cancelled = true;
    return CURLE_ABORTED_BY_CALLBACK;
  }
  std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), curl) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  for (;;) {
    if (platform::cancel_requested()) {
      cancelled = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &left))
        if (message->msg == CURLMSG_DONE && message->easy_handle == curl)
          result = message->data.result;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(platform::CANCEL_POLL.count()),
                    nullptr);
  }
  curl_multi_remove_handle(multi.get(), curl);
  return result;
}

}  // namespace

std::optional<std::string> Exchange::header(std::string_view name) const {
  const auto folded = [](std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  const std::string want = folded(name);
  for (const auto& [key, value] : headers)
    if (folded(key) == want) return value;
  return std::nullopt;
}

Exchange perform(CURL* curl, const std::string& url, const std::string* post_body,
                 const BodySink& sink, const std::vector<std::string>& extra_headers) {
  Exchange exchange;
  TransferState state{&exchange, &sink};
  char error_buffer[CURL_ERROR_SIZE] = {};
  HeaderList headers;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Over http to this machine a proxy would read the key in clear.
  platform::use_proxy_unless_loopback(curl, url);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
  curl_slist* list = nullptr;
  if (post_body) list = curl_slist_append(list, "Content-Type: application/json");
  for (const auto& line : extra_headers) list = curl_slist_append(list, line.c_str());
  headers.reset(list);
  if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  if (post_body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  }
  exchange.code = perform_stoppable(curl, exchange.cancelled);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &exchange.status);
  if (exchange.code != CURLE_OK && !exchange.cancelled) {
    exchange.error = error_buffer[0] != '\0' ? std::string(error_buffer)
                                             : std::string(curl_easy_strerror(exchange.code));
    long os_errno = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
    exchange.timed_out = exchange.code == CURLE_OPERATION_TIMEDOUT || os_errno == ETIMEDOUT;
  }
  // The handle must not keep pointers into this frame.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  return exchange;
}

Collected collect(CURL* curl, const std::string& url, const std::string* post_body,
                  std::size_t limit, const std::vector<std::string>& extra_headers) {
  Collected got;
  bool cut = false;
  const BodySink sink = [&](long status, std::string_view chunk) {
    const std::size_t bound = is_success(status) ? limit : ERROR_BODY_LIMIT;
    if (chunk.size() > bound - got.body.size()) {
      got.body.append(chunk.substr(0, bound - got.body.size()));
      cut = true;
      return false;
    }
    got.body.append(chunk);
    return true;
  };
  got.exchange = perform(curl, url, post_body, sink, extra_headers);
  const Exchange& exchange = got.exchange;
  if (cut && is_success(exchange.status)) {
    got.too_large = true;
    got.body.clear();
  } else if (exchange.code != CURLE_OK && !cut) {
    got.body.clear();  // a broken body reads as empty
  }
  return got;
}

std::string too_large_text(std::string_view what, std::size_t limit) {
  return fmt::format("{} 响应过大（超过 {} MiB），已停止读取", what, limit >> 20);
}

}  // namespace lumbra::http
