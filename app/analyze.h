#pragma once
// The `analyze` command: scan the given paths, analyse each file, store the
// results in the session and answer their records.

#include "app/analysis_control.h"
#include "app/session.h"
#include "contract/settings.h"
#include "surface/answer.h"
#include "surface/events.h"

#include <string>
#include <vector>

namespace lumbra {

inline constexpr const char* NOTHING_TO_ANALYZE =
    "没有找到可处理的素材。检查路径与「处理对象」设置。";

// Blocks until the whole run is done; call it from a task thread. The run
// takes its place in `control`: its model requests go through the shared gate
// (sized by the settings), and a stop ends it with CANCELLED_TEXT, storing nothing.
Answer analyze(Session& session, EventSink& events, AnalysisControl& control,
               const std::vector<std::string>& paths, const AppSettings& settings);

}  // namespace lumbra
