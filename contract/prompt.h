#pragma once
// What the vision model is asked, and how its reply becomes content and location.

#include "contract/media.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace lumbra {

std::string build_prompt(MediaKind kind, std::uint32_t columns, std::uint32_t rows,
                         std::uint32_t frames);

// The structured-output schema sent as the request's `format`, as JSON text:
// {"type":"object","properties":{"content":{"type":"string"},"location":{"type":"string"}},"required":["content","location"]}
extern const std::string_view REPLY_SCHEMA;

struct ModelReply {
  std::string content;
  std::string location;
  std::string raw;
};
ModelReply parse_model_reply(std::string_view reply);

}  // namespace lumbra
