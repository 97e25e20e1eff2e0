#pragma once
// The command table: every command the page may call, with its arguments,
// where it runs and which module answers it.

#include "app/analysis_control.h"
#include "app/dispatcher.h"
#include "app/session.h"
#include "app/update.h"
#include "surface/events.h"
#include "surface/shell.h"

namespace lumbra {

// The shared handles commands receive. All outlive the dispatcher.
struct AppContext {
  Session& session;
  EventSink& events;
  ShellServices& shell;
  AnalysisControl& analyses;
  // Where check_update and open_download_page go; only test hosts change it.
  UpdateSource update_source = default_update_source();
};

void register_commands(Dispatcher& dispatcher, AppContext& context);

}  // namespace lumbra
