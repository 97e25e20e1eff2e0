#pragma once
// The environment check: ffmpeg and ffprobe, the model service and the model.

#include "contract/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace lumbra {

enum class Engine { Ollama, OpenAi };

// "ollama" or "openai"; nothing for any other name.
std::optional<Engine> engine_named(std::string_view name);

// The SelfCheckReport. Nothing missing is an error: it is all in the report.
// For the OpenAI-compatible engine the "ollama…" keys describe that service
// (reached = it answered its model list), asked with `key` (`no_key_advice`:
// see list_openai_models).
// Blocks for the tool runs and the model list; call it from a task thread.
Json doctor(Engine engine, const std::string& endpoint, const std::string& target_model,
            const std::string& key = {}, const std::string& no_key_advice = {});

}  // namespace lumbra
