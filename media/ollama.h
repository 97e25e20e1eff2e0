#pragma once
// The HTTP conversation with the local Ollama service.

#include "contract/expected.h"
#include "contract/json.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumbra {

struct OllamaConfig {
  std::string endpoint;
  std::string model;
  std::uint32_t timeout_secs = 600;
};

struct OllamaModel {
  std::string name;
  std::optional<std::uint64_t> size;
  std::optional<std::string> modified_at;
};

struct PullProgress {
  std::string model;
  std::string message;
};

// Trimmed, without trailing "/".
std::string normalize_endpoint(std::string_view endpoint);

// The context size for P pictures: a power of two, at least 4096 and at least
// min(P * 1400 + 2048, 32768).
std::uint32_t num_ctx_for(std::size_t pictures);

Expected<std::vector<OllamaModel>> list_models(std::string_view endpoint);

// The model's reply text, or the error text that ends the file's analysis.
Expected<std::string> generate(const OllamaConfig& config, const std::string& prompt,
                               const std::vector<std::string>& jpegs);

// The message inside an Ollama error body (nested JSON errors unwrapped);
// the body itself when it holds none.
std::string extract_error_text(std::string_view body);

// Downloads a model, reporting progress lines as they arrive. Null error on
// success; the error text otherwise.
std::optional<std::string> pull_model(std::string_view endpoint, std::string_view model,
                                      const std::function<void(const PullProgress&)>& progress);

}  // namespace lumbra
