/*
 * Talks to an Ollama service over HTTP. It lists installed models from /api/tags and sends a
 * prompt with base64 JPEGs to /api/generate, reading the whole reply. It also pulls a model from
 * /api/pull, whose NDJSON body PullStream turns into progress callbacks as chunks arrive. Every
 * call first normalizes the endpoint. Failures become texts meant for a person, checked in order:
 * setup error, cancellation or no connection, then status, size and parsing.
 */
#include "media/ollama.h"

#include "media/http_call.h"
#include "platform/cancel.h"
#include "platform/texts.h"

#include "contract/base64.h"
#include "contract/prompt.h"
#include "contract/unicode.h"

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

using namespace http;

// Both are in seconds, as HttpRequest's timeout_secs field takes them.
constexpr long TAGS_TIMEOUT_SECS = 15;
constexpr long PULL_TIMEOUT_SECS = 3600;

// Reported when the body ends without any line whose status is "success".
const char* const CUT_OFF_STREAM = "下载流在完成前就结束了";

// ---------------------------------------------------------------------------

// The message an error object carries, in order of preference.
std::optional<std::string> error_message(std::string_view text) {
  // Tried in order: error.message, then message, then error as a string. {"error":{"message":"x"}}
  // gives "x". Text that is not a JSON object gives none.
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
  // Unsigned is tested first because values above the int64 range are only unsigned. Negative
  // integers, floats and other kinds give none.
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  return std::nullopt;
}

// floor(completed × 100 ÷ total) without wrapping for any 64-bit counts
// (saturating only where the answer itself would not fit).
std::uint64_t percent_of(std::uint64_t completed, std::uint64_t total) {
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  // Fast path: when completed is at most MAX/100, completed × 100 cannot wrap. The caller
  // guarantees that total is non-zero.
  if (completed <= MAX / 100) return completed * 100 / total;
  const std::uint64_t whole = completed / total;
  std::uint64_t remainder = completed % total;
  // The answer is at most whole × 100 + 99, so this bound is exactly where it would stop fitting.
  if (whole > (MAX - 99) / 100) return MAX;
  // floor(remainder × 100 ÷ total) by repeated addition; every step stays below total.
  std::uint64_t part = 0;
  std::uint64_t carry = 0;
  // carry holds i × remainder mod total, and part counts each time it passes total. It is compared
  // against total − remainder so that carry + remainder never wraps. Remainder 1 and total 3 give
  // part 33.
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
      keep(chunk.substr(start, lf - start));
      start = lf + 1;
      // The line just ended is the overlong one. It is dropped, and skipping ends at its line
      // feed.
      if (skipping_) {
        skipping_ = false;
        continue;
      }
      // pending_ is cleared after the move because a moved-from string's contents are unspecified.
      std::string line = std::move(pending_);
      pending_.clear();
      if (!handle_line(line)) return false;
    }
    keep(chunk.substr(start));
    // head_ keeps the first 4096 raw bytes, including bytes already handled as lines, so a
    // non-stream error body can still be shown.
    if (head_.size() < HEAD_BYTES)
      head_.append(chunk.substr(0, std::min(chunk.size(), HEAD_BYTES - head_.size())));
    return true;
  }

  // The body ended: its last line counts even without a line feed (Ollama's
  // plain error answers have none).
  void finish() {
    // After an error line, or while an overlong line is being skipped, the unterminated tail is
    // ignored.
    if (pending_.empty() || skipping_ || failure_) return;
    std::string line = std::move(pending_);
    pending_.clear();
    handle_line(line);
  }

  // The start of the body, for answers that are not a stream at all.
  const std::string& head() const { return head_; }

  const std::optional<std::string>& failure() const { return failure_; }
  bool finished() const { return finished_; }

 private:
  // A line longer than any progress line is no line of Ollama's: it is
  // skipped whole rather than gathered without end.
  void keep(std::string_view piece) {
    if (skipping_) return;
    // Written as a subtraction because pending_ never exceeds LINE_LIMIT, so it cannot wrap. With
    // 60000 bytes pending, a 6000-byte piece passes the 65536 limit and starts skipping.
    if (piece.size() > LINE_LIMIT - pending_.size()) {
      skipping_ = true;
      pending_.clear();
      return;
    }
    pending_.append(piece);
  }

  bool handle_line(std::string_view raw) {
    // Invalid bytes become U+FFFD first, so a stray byte cannot make the JSON parse fail.
    const std::string text = valid_utf8(raw);
    const auto line = unicode::trim_white_space(text);
    if (line.empty()) return true;
    auto parsed = read_json(line, false);
    // Lines that are not JSON objects are ignored, not treated as errors.
    if (!parsed || !parsed.value->is_object()) return true;
    const Json& object = *parsed.value;
    if (auto error = object.find("error"); error != object.end() && error->is_string()) {
      failure_ = readable(error->get<std::string>());
      return false;
    }
    std::string status;
    if (auto found = object.find("status"); found != object.end() && found->is_string())
      status = found->get<std::string>();
    // finished_ is only ever set here, by a status of exactly "success".
    if (status == "success") finished_ = true;
    std::string message;
    const auto total = non_negative(object, "total");
    const auto completed = non_negative(object, "completed");
    // A zero total would divide by zero. With status "downloading", total 200 and completed 50,
    // the message is "downloading 25%".
    if (total && completed && *total != 0) {
      message = fmt::format("{} {}%", status, percent_of(*completed, *total));
    } else {
      message = status;
    }
    // A line with no status and no counts sends nothing.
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
  // Held by reference: the stream must not outlive the function object it was given, as inside
  // pull_model.
  const std::function<void(const PullProgress&)>& progress_;
  static constexpr std::size_t HEAD_BYTES = 4096;
  static constexpr std::size_t LINE_LIMIT = ERROR_BODY_LIMIT;
  std::string pending_;
  bool skipping_ = false;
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
  // The context is 1400 per picture plus 2048, capped at 32768. The pictures ≥ CAP test keeps the
  // product from wrapping. 3 pictures want 6248, which rounds up to 8192; 0 pictures get 4096.
  const std::uint64_t wanted =
      pictures >= CAP ? CAP : std::min<std::uint64_t>(pictures * 1400 + 2048, CAP);
  std::uint32_t ctx = 4096;
  while (ctx < wanted) ctx *= 2;
  return ctx;
}

std::string extract_error_text(std::string_view body) {
  // Unwraps twice, for a message whose text is itself an error object:
  // {"error":"{\"error\":{\"message\":\"m\"}}"} gives "m". A body that is not an error object
  // comes back whole.
  auto first = error_message(body);
  if (!first) return std::string(body);
  if (auto inner = error_message(*first)) return *inner;
  return *first;
}

Expected<std::vector<OllamaModel>> list_models(std::string_view endpoint_text) {
  const std::string endpoint = normalize_endpoint(endpoint_text);
  const auto got =
      collect({.url = endpoint + "/api/tags", .timeout_secs = TAGS_TIMEOUT_SECS}, REPLY_LIMIT);
  const Exchange& exchange = got.exchange;
  // Setup failures are passed on with the exchange's own text.
  if (exchange.failure == HttpFailure::Setup) return Failure{exchange.error};
  // A failure without any answer means the service could not be reached.
  if (exchange.failed() && !exchange.answered)
    return Failure{fmt::format("无法连接 Ollama（{}）：{}", endpoint, exchange.error)};
  // Status is checked before size, so a failed answer reports its status even when it was cut.
  if (!is_success(exchange.status))
    return Failure{fmt::format("/api/tags 返回 {}", status_text(exchange.status))};
  if (got.too_large) return Failure{too_large_text("/api/tags", REPLY_LIMIT)};

  auto parsed = read_json(valid_utf8(got.body), false);
  if (!parsed) return Failure{fmt::format("无法解析 /api/tags 响应：{}", parsed.error)};
  const Json& answer = *parsed.value;
  if (!answer.is_object())
    return Failure{fmt::format("无法解析 /api/tags 响应：expected an object, found {}",
                               describe_json(answer))};
  std::vector<OllamaModel> models;
  auto list = answer.find("models");
  // A missing or null "models" is an empty list, not an error.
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
    // One entry without a string name fails the whole list, naming its index.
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
  Json request = json_object(6);
  request["model"] = config.model;
  request["prompt"] = prompt;
  Json images = Json::array();
  for (const auto& jpeg : jpegs) images.push_back(base64_encode(jpeg));
  request["images"] = std::move(images);
  request["stream"] = false;
  // REPLY_SCHEMA is parsed again on every call.
  request["format"] = Json::parse(REPLY_SCHEMA);
  // The context window grows with the number of images sent.
  request["options"] = Json::object({{"num_ctx", num_ctx_for(jpegs.size())}});
  const std::string request_body = dump_compact(request);

  const auto got = collect({.url = endpoint + "/api/generate",
                            .json_body = &request_body,
                            .timeout_secs = static_cast<long>(config.timeout_secs)},
                           REPLY_LIMIT);
  const Exchange& exchange = got.exchange;
  if (exchange.failure == HttpFailure::Setup) return Failure{exchange.error};
  // A cancelled request reports CANCELLED_TEXT before any connection check.
  if (exchange.failure == HttpFailure::Cancelled) return Failure{platform::CANCELLED_TEXT};
  if (exchange.failed() && !exchange.answered) {
    if (exchange.failure == HttpFailure::TimedOut)
      return Failure{
          fmt::format("请求超时（{} 秒）。首次加载视觉模型会比较慢，可调大超时或改用更小的模型。",
                      config.timeout_secs)};
    return Failure{fmt::format("无法连接 Ollama（{}）：{}\n{}", endpoint, exchange.error,
                               platform::texts::OLLAMA_START_HINT)};
  }
  if (got.too_large) return Failure{too_large_text("/api/generate", REPLY_LIMIT)};
  const std::string text = valid_utf8(got.body);

  // The body is parsed once, before the status check, so that an error object can be recognized on
  // any status, including success.
  auto parsed = read_json(text, false);
  // Ollama's own error objects win over the status: their text is the clearest.
  if (parsed && parsed.value->is_object() && parsed.value->contains("error"))
    return Failure{readable(extract_error_text(text))};
  if (!is_success(exchange.status))
    return Failure{
        fmt::format("Ollama 返回错误 {}：{}", exchange.status, readable(extract_error_text(text)))};
  if (!parsed) return Failure{fmt::format("无法解析 /api/generate 响应：{}", parsed.error)};
  const Json& answer = *parsed.value;
  if (!answer.is_object())
    return Failure{fmt::format("无法解析 /api/generate 响应：expected an object, found {}",
                               describe_json(answer))};
  auto response = answer.find("response");
  // A missing or null "response" is reported with the first 200 characters of the body for
  // context.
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
  // An empty name is refused before any request. A returned text is an error, and none means the
  // pull succeeded.
  if (model.empty())
    return std::string("模型名为空 —— 先在设置里填一个，或者点下面的已装模型选一个");

  const std::string endpoint = normalize_endpoint(endpoint_text);
  const std::string request_body = dump_compact(Json::object({{"name", model}, {"stream", true}}));
  PullStream stream(model, progress);
  const auto exchange = platform::http_exchange(
      {.url = endpoint + "/api/pull",
       .json_body = &request_body,
       .timeout_secs = PULL_TIMEOUT_SECS},
      [&stream](long, std::string_view chunk) { return stream.feed(chunk); });
  // Setup failures return before the stream is finished, since nothing was read.
  if (exchange.failure == HttpFailure::Setup) return exchange.error;

  // finish comes before the checks, so a final line without a line feed, such as a plain error
  // answer, can set failure().
  stream.finish();
  if (stream.failure()) return *stream.failure();
  // Error statuses show the head of the body, since such bodies are not progress lines.
  if (exchange.answered && !is_success(exchange.status))
    return fmt::format("Ollama 返回错误 {}：{}", exchange.status,
                       readable(extract_error_text(valid_utf8(stream.head()))));
  if (exchange.failed()) {
    // Without an answer the connection failed. With one, the stream broke off while being read.
    if (!exchange.answered) return fmt::format("无法连接 Ollama：{}", exchange.error);
    return fmt::format("读取下载流失败：{}", exchange.error);
  }
  // Ollama ends every finished pull with a success line; a stream that simply
  // stops was cut off (service stopped, connection dropped).
  if (!stream.finished()) return fmt::format("读取下载流失败：{}", CUT_OFF_STREAM);
  return std::nullopt;
}

}  // namespace lumbra
