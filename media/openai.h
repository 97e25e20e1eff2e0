#pragma once
// The HTTP conversation with an OpenAI-compatible vision service (LM Studio,
// the llama.cpp server, vLLM, hosted services): /models and /chat/completions.

#include "contract/expected.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumbra {

struct OpenAiConfig {
  std::string base_url;  // e.g. "https://api.openai.com/v1"
  std::string model;
  std::string key;  // empty: no Authorization header
  std::uint32_t timeout_secs = 600;
};

// A key only travels over https, or over http to this machine: the text
// saying why not otherwise (nothing is sent then).
std::optional<std::string> refuse_key_in_clear(std::string_view base_url, std::string_view key);

// The model ids of GET {base_url}/models, in the service's order. When no key
// is sent and the service asks for one, `no_key_advice` (if given) says what to
// do instead of the advice to fill one in.
Expected<std::vector<std::string>> list_openai_models(std::string_view base_url,
                                                      std::string_view key,
                                                      std::string_view no_key_advice = {});

// The reply text (choices[0].message.content), or the error text that ends
// the file's analysis. Structured output is asked for with the reply schema;
// a service that refuses that is asked again with a plain JSON object, then
// without either, and what it accepted is remembered for its address.
Expected<std::string> chat_generate(const OpenAiConfig& config, const std::string& prompt,
                                    const std::vector<std::string>& jpegs);

}  // namespace lumbra
