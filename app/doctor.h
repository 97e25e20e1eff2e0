#pragma once
// The environment check: ffmpeg and ffprobe, the Ollama service and the model.

#include "contract/json.h"

#include <string>

namespace lumbra {

// The SelfCheckReport. Nothing missing is an error: it is all in the report.
// Blocks for the tool runs and the model list; call it from a task thread.
Json doctor(const std::string& endpoint, const std::string& target_model);

}  // namespace lumbra
