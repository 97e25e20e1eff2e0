#include "contract/prompt.h"

#include "contract/json.h"
#include "contract/text.h"
#include "contract/unicode.h"

#include <fmt/format.h>

namespace lumbra {

const std::string_view REPLY_SCHEMA =
    R"({"type":"object","properties":{"content":{"type":"string"},"location":{"type":"string"}},"required":["content","location"]})";

namespace {

std::string picture_line(MediaKind kind, std::uint32_t columns, std::uint32_t rows,
                         std::uint32_t frames) {
  if (kind == MediaKind::Photo) return "下面是这张照片本身（已解码为标准图）。";
  // 64-bit product: two large 32-bit counts must not wrap into "one image".
  const std::uint64_t cells = std::uint64_t{columns} * rows;
  if (cells < 2) return "下面是同一段视频中抽取的一帧画面。";
  if (rows == 1)
    return fmt::format("下面是一张图，由同一段视频按时间顺序抽取的 {} 帧画面并排拼成（从左到右）。",
                       columns);
  return fmt::format(
      "下面是一张拼图，由同一段视频按时间顺序抽取的 {} 帧画面拼成 {} 列 × {} 行 "
      "的网格（按从左到右、从上到下为时间先后顺序）。",
      frames, columns, rows);
}

// The member's text when it is a JSON string; anything else is not an answer.
std::optional<std::string> string_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The span from the first "{" to the last "}", when it parses as one object.
std::optional<Json> reply_object(std::string_view text) {
  const std::size_t open = text.find('{');
  const std::size_t close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  // Plain reading: a repeated key is not worth losing the answer over, and any
  // failure (including numbers out of range) only means "not an object".
  // The shared reader also bounds the nesting of what the model sends.
  auto read = read_json(text.substr(open, close - open + 1), false);
  if (!read || !read.value->is_object()) return std::nullopt;
  return std::move(*read.value);
}

}  // namespace

std::string build_prompt(MediaKind kind, std::uint32_t columns, std::uint32_t rows,
                         std::uint32_t frames) {
  const bool photo = kind == MediaKind::Photo;
  const std::string_view role = photo ? "照片整理助手" : "视频素材整理助手";
  const std::string_view subject = photo ? "这张照片" : "整段视频";
  return fmt::format(
      "你是一名专业的{}。\n"
      "{}\n"
      "请综合整张图（也就是{}）识别拍摄的内容与场景，用简体中文输出。\n"
      "\n"
      "严格要求：\n"
      "1. content：6~16 个中文字的名词短语，像给文件起名那样精炼。不要写完整句子，不要标点，\n"
      "   不要「这张画面显示」「可能是一段」这类开头。\n"
      "   例如：古镇石桥流水与嬉戏孩童、海边日落与栈道行人\n"
      "2. location：能确定的拍摄地点或场景，4~10 个字，例如：上里古镇、河边公园；\n"
      "   无法确定就填空字符串。\n"
      "\n"
      "只输出一个 JSON 对象，不要任何解释、前言或代码块标记：\n"
      "{{\"content\": \"...\", \"location\": \"...\"}}",
      role, picture_line(kind, columns, rows, frames), subject);
}

ModelReply parse_model_reply(std::string_view reply) {
  const std::string_view text = unicode::trim_white_space(reply);
  std::string content_source(text);
  std::string location_source;
  if (const auto object = reply_object(text)) {
    if (auto content = string_member(*object, "content")) content_source = std::move(*content);
    location_source = string_member(*object, "location").value_or("");
  }
  return ModelReply{clean_phrase(content_source), clean_phrase(location_source),
                    std::string(reply)};
}

}  // namespace lumbra
