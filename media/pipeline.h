#pragma once
// One photo or video in, one naming proposal out.

#include "contract/expected.h"
#include "contract/geo.h"
#include "contract/settings.h"
#include "media/model_gate.h"
#include "media/ollama.h"
#include "media/result.h"

#include <functional>
#include <string>
#include <vector>

namespace lumbra {

// (done, total, name) as each file starts, `done` counting the files finished
// by then, and (total, total, "") at the end. Never called from two threads at once.
using ProgressSink = std::function<void(std::size_t, std::size_t, const std::string&)>;

// The place name for a point, or the plain reason there is none. Called from
// several threads at once, each in the run's cancel scope. Empty: places are
// not looked up at all.
using PlaceLookup = std::function<Expected<std::string>(const GeoPoint&)>;

// Results in the order of `files`. Up to the gate's capacity + 1 files are
// worked on at once, through `gate`. A stop (the calling thread's cancel flag)
// ends every file still going with CANCELLED_TEXT. A file with coordinates
// and no folder place asks `place_lookup` beside its model request.
std::vector<AnalysisResult> analyze_files(const std::vector<MediaFile>& files,
                                          const AppSettings& settings, const OllamaConfig& config,
                                          const ProgressSink& progress, ModelGate& gate,
                                          const PlaceLookup& place_lookup);

}  // namespace lumbra
