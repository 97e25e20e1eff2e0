#pragma once
// One photo or video in, one naming proposal out.

#include "contract/settings.h"
#include "media/ollama.h"
#include "media/result.h"

#include <functional>
#include <string>
#include <vector>

namespace lumbra {

// (done, total, name) before each file, and (total, total, "") at the end.
using ProgressSink = std::function<void(std::size_t, std::size_t, const std::string&)>;

std::vector<AnalysisResult> analyze_files(const std::vector<MediaFile>& files,
                                          const AppSettings& settings, const OllamaConfig& config,
                                          const ProgressSink& progress);

}  // namespace lumbra
