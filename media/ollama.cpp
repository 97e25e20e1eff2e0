#include "media/ollama.h"

#include "platform/cancel.h"
#include "platform/curl_handle.h"

#include "contract/base64.h"
#include "contract/prompt.h"
#include "contract/unicode.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

namespace lumbra {

namespace {

constexpr long TAGS_TIMEOUT_SECS = 15;
constexpr long PULL_TIMEOUT_SECS = 3600;

const char* const CUT_OFF_STREAM = "下载流在完成前就结束了";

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

// The body's receiver; false stops the transfer.
using BodySink = std::function<bool(std::string_view)>;

struct Exchange {
  CURLcode code = CURLE_OK;
  // The final status line and its headers arrived: failures after this point
  // happened while reading the body.
  bool answered = false;
  long status = 0;
  std::string error;  // curl's description when code != CURLE_OK
  bool timed_out = false;
  bool cancelled = false;  // the thread's work was stopped; the connection is closed
};

struct TransferState {
  Exchange* exchange;
  const BodySink* sink;
  long last_status = 0;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<TransferState*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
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
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<TransferState*>(user);
  state.exchange->answered = true;
  const std::size_t length = size * count;
  try {
    if (!(*state.sink)(std::string_view(data, length))) return 0;
  } catch (...) {
    // Nothing may unwind through libcurl.
    return 0;
  }
  return length;
}

// The user's own proxy exceptions, plus loopback.
std::string no_proxy_list() {
  const char* user = std::getenv("no_proxy");
  if (user == nullptr || *user == '\0') user = std::getenv("NO_PROXY");
  const std::string own = user ? user : "";
  if (own == "*") return own;
  return own.empty() ? "localhost,127.0.0.1,::1" : own + ",localhost,127.0.0.1,::1";
}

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
  // Proxies from the environment apply, but never to this machine: the service
  // normally listens on loopback, where a proxy can only get in the way.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy_list().c_str());
  return handle;
}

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

Exchange perform(CURL* curl, const std::string& url, const std::string* post_body,
                 const BodySink& sink) {
  Exchange exchange;
  TransferState state{&exchange, &sink};
  char error_buffer[CURL_ERROR_SIZE] = {};
  HeaderList headers;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
  if (post_body) {
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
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

// ---------------------------------------------------------------------------

// The message an error object carries, in order of preference.
std::optional<std::string> error_message(std::string_view text) {
  auto parsed = read_json(text, false);
  if (!parsed || !parsed.value->is_object()) return std::nullopt;
  const Json& object = *parsed.value;
  if (auto error = object.find("error"); error != object.end() && error->is_object()) {
    if (auto message = error->find("message"); message != error->end() && message->is_string())
      return message->get<std::string>();
  }
  if (auto message = object.find("message"); message != object.end() && message->is_string())
    return message->get<std::string>();
  if (auto error = object.find("error"); error != object.end() && error->is_string())
    return error->get<std::string>();
  return std::nullopt;
}

// Both non-negative integers, whatever their JSON integer kind.
std::optional<std::uint64_t> non_negative(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  return std::nullopt;
}

// floor(completed × 100 ÷ total) without wrapping for any 64-bit counts
// (saturating only where the answer itself would not fit).
std::uint64_t percent_of(std::uint64_t completed, std::uint64_t total) {
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  if (completed <= MAX / 100) return completed * 100 / total;
  const std::uint64_t whole = completed / total;
  std::uint64_t remainder = completed % total;
  if (whole > (MAX - 99) / 100) return MAX;
  // floor(remainder × 100 ÷ total) by repeated addition; every step stays below total.
  std::uint64_t part = 0;
  std::uint64_t carry = 0;
  for (int i = 0; i < 100; ++i) {
    if (carry >= total - remainder) {
      carry -= total - remainder;
      ++part;
    } else {
      carry += remainder;
    }
  }
  return whole * 100 + part;
}

// Turns the NDJSON body of /api/pull into progress messages, line by line, as
// the bytes arrive. Only the unfinished line is kept.
class PullStream {
 public:
  PullStream(std::string model, const std::function<void(const PullProgress&)>& progress)
      : model_(std::move(model)), progress_(progress) {}

  // False once an error line has ended the pull.
  bool feed(std::string_view chunk) {
    // A line feed byte never occurs inside a multi-byte sequence, so splitting
    // on bytes first keeps characters cut between chunks whole.
    std::size_t start = 0;
    for (std::size_t lf = chunk.find('\n'); lf != std::string_view::npos;
         lf = chunk.find('\n', start)) {
      pending_.append(chunk.substr(start, lf - start));
      start = lf + 1;
      std::string line = std::move(pending_);
      pending_.clear();
      if (!handle_line(line)) return false;
    }
    pending_.append(chunk.substr(start));
    if (head_.size() < HEAD_BYTES)
      head_.append(chunk.substr(0, std::min(chunk.size(), HEAD_BYTES - head_.size())));
    return true;
  }

  // The body ended: its last line counts even without a line feed (Ollama's
  // plain error answers have none).
  void finish() {
    if (pending_.empty() || failure_) return;
    std::string line = std::move(pending_);
    pending_.clear();
    handle_line(line);
  }

  // The start of the body, for answers that are not a stream at all.
  const std::string& head() const { return head_; }

  const std::optional<std::string>& failure() const { return failure_; }
  bool finished() const { return finished_; }

 private:
  bool handle_line(std::string_view raw) {
    const std::string text = valid_utf8(raw);
    const auto line = unicode::trim_white_space(text);
    if (line.empty()) return true;
    auto parsed = read_json(line, false);
    if (!parsed || !parsed.value->is_object()) return true;
    const Json& object = *parsed.value;
    if (auto error = object.find("error"); error != object.end() && error->is_string()) {
      failure_ = error->get<std::string>();
      return false;
    }
    std::string status;
    if (auto found = object.find("status"); found != object.end() && found->is_string())
      status = found->get<std::string>();
    if (status == "success") finished_ = true;
    std::string message;
    const auto total = non_negative(object, "total");
    const auto completed = non_negative(object, "completed");
    if (total && completed && *total != 0) {
      message = fmt::format("{} {}%", status, percent_of(*completed, *total));
    } else {
      message = status;
    }
    if (!message.empty() && progress_) {
      try {
        progress_(PullProgress{model_, std::move(message)});
      } catch (...) {
        // A page that cannot be told does not stop the download.
      }
    }
    return true;
  }

  std::string model_;
  const std::function<void(const PullProgress&)>& progress_;
  static constexpr std::size_t HEAD_BYTES = 4096;
  std::string pending_;
  std::string head_;
  std::optional<std::string> failure_;
  bool finished_ = false;
};

}  // namespace

std::string normalize_endpoint(std::string_view endpoint) {
  std::string_view trimmed = unicode::trim_white_space(endpoint);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  return std::string(trimmed);
}

std::uint32_t num_ctx_for(std::size_t pictures) {
  constexpr std::uint64_t CAP = 32768;
  const std::uint64_t wanted =
      pictures >= CAP ? CAP : std::min<std::uint64_t>(pictures * 1400 + 2048, CAP);
  std::uint32_t ctx = 4096;
  while (ctx < wanted) ctx *= 2;
  return ctx;
}

std::string extract_error_text(std::string_view body) {
  auto first = error_message(body);
  if (!first) return std::string(body);
  if (auto inner = error_message(*first)) return *inner;
  return *first;
}

Expected<std::vector<OllamaModel>> list_models(std::string_view endpoint_text) {
  const std::string endpoint = normalize_endpoint(endpoint_text);
  auto client = make_client(TAGS_TIMEOUT_SECS);
  if (!client) return Failure{client.error()};
  CURL* curl = client->get();

  std::string body;
  const BodySink sink = [&body](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  const auto exchange = perform(curl, endpoint + "/api/tags", nullptr, sink);
  if (exchange.code != CURLE_OK && !exchange.answered)
    return Failure{fmt::format("无法连接 Ollama（{}）：{}", endpoint, exchange.error)};
  if (!is_success(exchange.status))
    return Failure{fmt::format("/api/tags 返回 {}", status_text(exchange.status))};
  if (exchange.code != CURLE_OK) body.clear();  // a broken body reads as empty

  auto parsed = read_json(valid_utf8(body), false);
  if (!parsed) return Failure{fmt::format("无法解析 /api/tags 响应：{}", parsed.error)};
  const Json& answer = *parsed.value;
  if (!answer.is_object())
    return Failure{fmt::format("无法解析 /api/tags 响应：expected an object, found {}",
                               describe_json(answer))};
  std::vector<OllamaModel> models;
  auto list = answer.find("models");
  if (list == answer.end() || list->is_null()) return models;
  if (!list->is_array())
    return Failure{fmt::format("无法解析 /api/tags 响应：models: expected an array, found {}",
                               describe_json(*list))};
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& entry = (*list)[i];
    const Json* name = nullptr;
    if (entry.is_object()) {
      if (auto found = entry.find("name"); found != entry.end()) name = &*found;
    }
    if (!name || !name->is_string())
      return Failure{
          fmt::format("无法解析 /api/tags 响应：models[{}]: missing string field `name`", i)};
    OllamaModel model;
    model.name = name->get<std::string>();
    // Only the name is used; odd extras are not worth refusing the list for.
    if (auto size = non_negative(entry, "size")) model.size = *size;
    if (auto modified = entry.find("modified_at"); modified != entry.end() && modified->is_string())
      model.modified_at = modified->get<std::string>();
    models.push_back(std::move(model));
  }
  return models;
}

Expected<std::string> generate(const OllamaConfig& config, const std::string& prompt,
                               const std::vector<std::string>& jpegs) {
  const std::string endpoint = normalize_endpoint(config.endpoint);
  auto client = make_client(static_cast<long>(config.timeout_secs));
  if (!client) return Failure{client.error()};
  CURL* curl = client->get();

  Json request = json_object(6);
  request["model"] = config.model;
  request["prompt"] = prompt;
  Json images = Json::array();
  for (const auto& jpeg : jpegs) images.push_back(base64_encode(jpeg));
  request["images"] = std::move(images);
  request["stream"] = false;
  request["format"] = Json::parse(REPLY_SCHEMA);
  request["options"] = Json::object({{"num_ctx", num_ctx_for(jpegs.size())}});
  const std::string request_body = dump_compact(request);

  std::string body;
  const BodySink sink = [&body](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  const auto exchange = perform(curl, endpoint + "/api/generate", &request_body, sink);
  if (exchange.cancelled) return Failure{platform::CANCELLED_TEXT};
  if (exchange.code != CURLE_OK && !exchange.answered) {
    if (exchange.timed_out)
      return Failure{
          fmt::format("请求超时（{} 秒）。首次加载视觉模型会比较慢，可调大超时或改用更小的模型。",
                      config.timeout_secs)};
    return Failure{
        fmt::format("无法连接 Ollama（{}）：{}\n请确认已安装 Ollama 且正在运行（Linux 上用 "
                    "systemctl start ollama 启动其系统服务，或运行 ollama serve）。",
                    endpoint, exchange.error)};
  }
  if (exchange.code != CURLE_OK) body.clear();  // a broken body reads as empty
  const std::string text = valid_utf8(body);

  auto parsed = read_json(text, false);
  // Ollama's own error objects win over the status: their text is the clearest.
  if (parsed && parsed.value->is_object() && parsed.value->contains("error"))
    return Failure{extract_error_text(text)};
  if (!is_success(exchange.status))
    return Failure{fmt::format("Ollama 返回错误 {}：{}", exchange.status,
                               first_scalars(extract_error_text(text), 300))};
  if (!parsed) return Failure{fmt::format("无法解析 /api/generate 响应：{}", parsed.error)};
  const Json& answer = *parsed.value;
  if (!answer.is_object())
    return Failure{fmt::format("无法解析 /api/generate 响应：expected an object, found {}",
                               describe_json(answer))};
  auto response = answer.find("response");
  if (response == answer.end() || response->is_null())
    return Failure{fmt::format("响应里没有 response 字段：{}", first_scalars(text, 200))};
  if (!response->is_string())
    return Failure{fmt::format("无法解析 /api/generate 响应：response: expected a string, found {}",
                               describe_json(*response))};
  return response->get<std::string>();
}

std::optional<std::string> pull_model(std::string_view endpoint_text, std::string_view model_text,
                                      const std::function<void(const PullProgress&)>& progress) {
  const std::string model(unicode::trim_white_space(model_text));
  if (model.empty())
    return std::string("模型名为空 —— 先在设置里填一个，或者点下面的已装模型选一个");

  const std::string endpoint = normalize_endpoint(endpoint_text);
  auto client = make_client(PULL_TIMEOUT_SECS);
  if (!client) return client.error();
  CURL* curl = client->get();

  const std::string request_body = dump_compact(Json::object({{"name", model}, {"stream", true}}));
  PullStream stream(model, progress);
  const BodySink sink = [&stream](std::string_view chunk) { return stream.feed(chunk); };
  const auto exchange = perform(curl, endpoint + "/api/pull", &request_body, sink);

  stream.finish();
  if (stream.failure()) return *stream.failure();
  if (exchange.answered && !is_success(exchange.status))
    return fmt::format("Ollama 返回错误 {}：{}", exchange.status,
                       first_scalars(extract_error_text(valid_utf8(stream.head())), 300));
  if (exchange.code != CURLE_OK) {
    if (!exchange.answered) return fmt::format("无法连接 Ollama：{}", exchange.error);
    return fmt::format("读取下载流失败：{}", exchange.error);
  }
  // Ollama ends every finished pull with a success line; a stream that simply
  // stops was cut off (service stopped, connection dropped).
  if (!stream.finished()) return fmt::format("读取下载流失败：{}", CUT_OFF_STREAM);
  return std::nullopt;
}

}  // namespace lumbra
