#pragma once
// The core as a host runs it: one session, the task runner and the dispatcher
// with every command, wired to the host's events and shell services.

#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/session.h"
#include "app/task_runner.h"

#include <utility>

namespace lumbra {

class Core {
 public:
  // The desktop program keeps the maker's update source; lumbra-bridge may pass a local one.
  Core(EventSink& events, ShellServices& shell, UpdateSource update = default_update_source())
      : context_{session_, events, shell, analyses_, std::move(update)}, dispatcher_(tasks_) {
    register_commands(dispatcher_, context_);
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  Dispatcher& dispatcher() { return dispatcher_; }
  Session& session() { return session_; }
  AnalysisControl& analyses() { return analyses_; }

 private:
  // Declared so that running tasks are waited for before the session goes.
  Session session_;
  AnalysisControl analyses_;
  AppContext context_;
  TaskRunner tasks_;
  Dispatcher dispatcher_;
};

}  // namespace lumbra
