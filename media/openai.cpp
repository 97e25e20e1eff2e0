/*
 * Turns a prompt with JPEG pictures into a reply from an OpenAI-compatible service, and lists the
 * model ids such a service offers. Both entry points normalize the address and refuse to send a
 * key over plain http before making any request. They then sort the exchange in the same order:
 * setup failure, cancellation, no answer, error status, oversized reply, unparsable JSON.
 * chat_generate loops over attempts, stepping the structured-output format down when a 400 names
 * it and waiting out a limited number of 429s. The format that finally succeeds is stored per
 * address in a mutex-guarded map that every thread shares, so later calls start from it.
 */
#include "media/openai.h"

#include "contract/base64.h"
#include "contract/json.h"
#include "contract/prompt.h"
#include "contract/unicode.h"
#include "media/http_call.h"
#include "media/ollama.h"
#include "platform/cancel.h"
#include "platform/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace lumbra {

namespace {

using namespace http;

// A short fixed limit for the model list; chat requests use the configured timeout instead.
constexpr long MODELS_TIMEOUT_SECS = 15;
// The number of waits allowed after a 429 in one call. The fourth 429 ends the call. Format
// fallbacks do not count against this limit.
constexpr int RATE_LIMIT_RETRIES = 3;
// The upper bound on a single wait, whatever Retry-After asks for.
constexpr long RATE_LIMIT_MAX_WAIT_SECS = 30;

// How structured output is asked for, from the most to the least precise.
enum class Format { Schema, JsonObject, None };

// What each address accepted, so later files do not try again.
std::mutex formats_mutex;
// Keyed by the normalized base address and kept for the life of the process. Only a successful
// chat exchange writes to it.
std::map<std::string, Format> accepted_formats;

// An address not seen yet starts at Schema, the most precise format.
Format remembered_format(const std::string& base) {
  std::lock_guard lock(formats_mutex);
  const auto it = accepted_formats.find(base);
  return it == accepted_formats.end() ? Format::Schema : it->second;
}

void remember_format(const std::string& base, Format format) {
  std::lock_guard lock(formats_mutex);
  accepted_formats[base] = format;
}

// An empty key sends no Authorization header at all, rather than an empty Bearer value.
std::vector<std::string> auth_headers(std::string_view key) {
  if (key.empty()) return {};
  return {"Authorization: Bearer " + std::string(key)};
}

// error.message of an OpenAI error body, or the body's start.
std::string service_message(const std::string& body) {
  // Tried in order: error.message, error as a plain string, then a top-level message. For example,
  // {"error":{"message":"x"}} and {"message":"x"} both give x, while an HTML error page gives its
  // own trimmed text.
  const std::string text = valid_utf8(body);
  auto parsed = read_json(text, false);
  if (parsed && parsed.value->is_object()) {
    const Json& object = *parsed.value;
    if (auto error = object.find("error"); error != object.end()) {
      if (error->is_object()) {
        if (auto message = error->find("message"); message != error->end() && message->is_string())
          return readable(message->get<std::string>());
      } else if (error->is_string()) {
        return readable(error->get<std::string>());
      }
    }
    if (auto message = object.find("message"); message != object.end() && message->is_string())
      return readable(message->get<std::string>());
  }
  return readable(unicode::trim_white_space(text));
}

std::string unreachable_text(const std::string& base, const Exchange& exchange) {
  return fmt::format("无法连接 OpenAI 兼容接口（{}）：{}\n请确认地址正确、服务正在运行。", base,
                     exchange.error);
}

// The texts for the statuses a user can act on; none for the others.
std::optional<std::string> status_advice(long status, bool key_sent, const std::string& model,
                                         const std::string& message,
                                         std::string_view no_key_advice = {}) {
  // A 401 or 403 is split by whether a key was sent. Without one, the user is told to add a key,
  // or the caller's no_key_advice replaces that hint. With one, the key itself is blamed. The
  // service message is appended in every case.
  if ((status == 401 || status == 403) && !key_sent)
    return fmt::format(
        "接口要密钥（{}）：{}{}", status_text(status),
        no_key_advice.empty() ? "还没填 —— 在「设置」里填上接口密钥。" : no_key_advice, message);
  if (status == 401 || status == 403)
    return fmt::format("接口拒绝了密钥（{}）：密钥不对或没填 —— 在「设置」里填上正确的接口密钥。{}",
                       status_text(status), message);
  // A 404 is read as an unknown model. list_openai_models never reaches this branch, because it
  // only asks about 401 and 403.
  if (status == 404)
    return fmt::format("接口找不到模型「{}」（{}）—— 在「设置」里换一个它有的模型。{}", model,
                       status_text(status), message);
  return std::nullopt;
}

// Seconds to wait before asking again after a 429, from Retry-After (whole seconds).
long retry_after_secs(const Exchange& exchange) {
  const auto value = exchange.header("Retry-After");
  // Falls back to 1 second unless the header holds only digits and at most 5 of them, which also
  // keeps stol from overflowing. For example, "120" gives 120, which the clamp cuts to 30. "abc",
  // "2.5" or a missing header each give 1.
  long secs = 1;
  if (value && !value->empty() && std::all_of(value->begin(), value->end(), ::isdigit) &&
      value->size() < 6)
    secs = std::stol(*value);
  return std::clamp<long>(secs, 0, RATE_LIMIT_MAX_WAIT_SECS);
}

// Sleeps, ending at once when the thread's work is stopped; false then.
bool wait_unless_stopped(long secs) {
  const auto& flag = platform::current_cancel_flag();
  // With no cancel flag on this thread, the sleep cannot be interrupted and always reports true.
  if (!flag) {
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    return true;
  }
  return !flag->wait_for(std::chrono::seconds(secs));
}

Json request_for(const OpenAiConfig& config, const std::string& prompt,
                 const std::vector<std::string>& jpegs, Format format) {
  // The prompt text goes first, then each JPEG as a base64 data URL, all within a single user
  // message.
  Json content = Json::array();
  content.push_back(Json{{"type", "text"}, {"text", prompt}});
  for (const auto& jpeg : jpegs)
    content.push_back(
        Json{{"type", "image_url"},
             {"image_url", Json{{"url", "data:image/jpeg;base64," + base64_encode(jpeg)}}}});
  Json request = json_object(4);
  request["model"] = config.model;
  request["messages"] = Json::array({Json{{"role", "user"}, {"content", std::move(content)}}});
  // With Format::None, response_format is left out of the request entirely.
  if (format == Format::Schema) {
    request["response_format"] =
        Json{{"type", "json_schema"},
             {"json_schema", Json{{"name", "reply"}, {"schema", Json::parse(REPLY_SCHEMA)}}}};
  } else if (format == Format::JsonObject) {
    request["response_format"] = Json{{"type", "json_object"}};
  }
  return request;
}

// A 400 that names response_format: the service does not take that way of asking.
bool refuses_format(long status, const std::string& message) {
  // For example, a 400 whose message says "response_format is not supported" counts as a refusal.
  // A 422 with the same message does not count.
  return status == 400 && (message.find("response_format") != std::string::npos ||
                           message.find("json_schema") != std::string::npos);
}

}  // namespace

std::optional<std::string> refuse_key_in_clear(std::string_view base_url, std::string_view key) {
  // With no key there is nothing to protect, so any address is allowed.
  if (key.empty()) return std::nullopt;
  const std::string base = normalize_endpoint(base_url);
  if (platform::travels_privately(base)) return std::nullopt;
  return fmt::format(
      "接口地址（{}）不是 https：密钥会明文传出去，所以没有发送 —— 改用 https 地址，或去掉密钥。",
      base);
}

Expected<std::vector<std::string>> list_openai_models(std::string_view base_url,
                                                      std::string_view key,
                                                      std::string_view no_key_advice) {
  const std::string base = normalize_endpoint(base_url);
  // Checked before collect, so the key is never sent over plain http.
  if (auto refused = refuse_key_in_clear(base, key)) return Failure{*refused};
  const auto got = collect({.url = base + "/models",
                            .header_lines = auth_headers(key),
                            .timeout_secs = MODELS_TIMEOUT_SECS},
                           REPLY_LIMIT);
  const Exchange& exchange = got.exchange;
  if (exchange.failure == HttpFailure::Setup) return Failure{exchange.error};
  if (exchange.failure == HttpFailure::Cancelled) return Failure{platform::CANCELLED_TEXT};
  // A transport failure with no status from the server is reported as the address being
  // unreachable.
  if (exchange.failed() && !exchange.answered) return Failure{unreachable_text(base, exchange)};
  // The status is checked before the size limit, so an error status is reported with the message
  // from whatever body arrived.
  if (!is_success(exchange.status)) {
    const std::string message = service_message(got.body);
    if (exchange.status == 401 || exchange.status == 403)
      return Failure{*status_advice(exchange.status, !key.empty(), "", message, no_key_advice)};
    return Failure{fmt::format("/models 返回 {}：{}", status_text(exchange.status), message)};
  }
  if (got.too_large) return Failure{too_large_text("/models", REPLY_LIMIT)};
  auto parsed = read_json(valid_utf8(got.body), false);
  if (!parsed) return Failure{fmt::format("无法解析 /models 响应：{}", parsed.error)};
  const Json& answer = *parsed.value;
  const auto data = answer.is_object() ? answer.find("data") : answer.end();
  // A reply that is not an object with a data array fails. Entries without a string id are
  // skipped, so an empty data array gives an empty list.
  if (!answer.is_object() || data == answer.end() || !data->is_array())
    return Failure{"无法解析 /models 响应：缺少 data 列表"};
  std::vector<std::string> ids;
  for (const Json& entry : *data)
    if (entry.is_object())
      if (auto id = entry.find("id"); id != entry.end() && id->is_string())
        ids.push_back(id->get<std::string>());
  return ids;
}

Expected<std::string> chat_generate(const OpenAiConfig& config, const std::string& prompt,
                                    const std::vector<std::string>& jpegs) {
  const std::string base = normalize_endpoint(config.base_url);
  if (auto refused = refuse_key_in_clear(base, config.key)) return Failure{*refused};
  Format format = remembered_format(base);
  int rate_limited = 0;
  for (;;) {
    // Rebuilt on every pass, because the format may have stepped down since the last attempt.
    const std::string request = dump_compact(request_for(config, prompt, jpegs, format));
    const auto got = collect({.url = base + "/chat/completions",
                              .json_body = &request,
                              .header_lines = auth_headers(config.key),
                              .timeout_secs = static_cast<long>(config.timeout_secs)},
                             REPLY_LIMIT);
    const Exchange& exchange = got.exchange;
    const std::string& body = got.body;
    if (exchange.failure == HttpFailure::Setup) return Failure{exchange.error};
    if (exchange.failure == HttpFailure::Cancelled) return Failure{platform::CANCELLED_TEXT};
    if (exchange.failed() && !exchange.answered) {
      // A timeout counts only when no status arrived at all.
      if (exchange.failure == HttpFailure::TimedOut)
        return Failure{fmt::format("请求超时（{} 秒）。模型服务太慢或卡住了，可换更小的模型。",
                                   config.timeout_secs)};
      return Failure{unreachable_text(base, exchange)};
    }
    if (!is_success(exchange.status)) {
      const std::string message = service_message(body);
      // Schema steps down to JsonObject, and JsonObject steps down to None. At None, a format
      // refusal falls through to the ordinary error, so these retries stop after two.
      if (format != Format::None && refuses_format(exchange.status, message)) {
        format = format == Format::Schema ? Format::JsonObject : Format::None;
        continue;
      }
      if (exchange.status == 429 && rate_limited < RATE_LIMIT_RETRIES) {
        ++rate_limited;
        // The wait ends early if the run is stopped, and the call then ends as cancelled instead
        // of retrying.
        if (!wait_unless_stopped(retry_after_secs(exchange)))
          return Failure{platform::CANCELLED_TEXT};
        continue;
      }
      if (exchange.status == 429)
        return Failure{fmt::format("接口一直说请求太多（429），等了 {} 次仍不行：{}",
                                   RATE_LIMIT_RETRIES, message)};
      // Statuses without specific advice fall through to the generic status-and-message text
      // below.
      if (auto advice = status_advice(exchange.status, !config.key.empty(), config.model, message))
        return Failure{*advice};
      return Failure{fmt::format("接口返回错误 {}：{}", status_text(exchange.status), message)};
    }
    if (got.too_large) return Failure{too_large_text("/chat/completions", REPLY_LIMIT)};
    // Stored once the status succeeded and the body fit, but before parsing. A format the service
    // accepted is therefore kept even if its reply turns out to be unusable.
    remember_format(base, format);
    auto parsed = read_json(valid_utf8(body), false);
    if (!parsed) return Failure{fmt::format("无法解析 /chat/completions 响应：{}", parsed.error)};
    const Json& answer = *parsed.value;
    const Json* content = nullptr;
    // Each level is checked for its kind, so a malformed reply leads to the error below rather
    // than an exception.
    if (answer.is_object())
      if (auto choices = answer.find("choices"); choices != answer.end() && choices->is_array() &&
                                                 !choices->empty() && (*choices)[0].is_object())
        if (auto message = (*choices)[0].find("message");
            message != (*choices)[0].end() && message->is_object())
          if (auto text = message->find("content"); text != message->end()) content = &*text;
    // An empty choices list or a missing, null or non-string content ends the call, with a short
    // excerpt of the body attached.
    if (!content || !content->is_string())
      return Failure{fmt::format("响应里没有 choices[0].message.content：{}",
                                 first_scalars(valid_utf8(body), 200))};
    return content->get<std::string>();
  }
}

}  // namespace lumbra
