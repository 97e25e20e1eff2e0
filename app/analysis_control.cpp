#include "app/analysis_control.h"

namespace lumbra {

AnalysisControl::Run::Run(AnalysisControl& owner) : owner_(owner) {
  std::lock_guard lock(owner_.mutex_);
  entry_ = owner_.running_.insert(owner_.running_.end(), std::make_shared<platform::CancelFlag>());
}

AnalysisControl::Run::~Run() {
  std::lock_guard lock(owner_.mutex_);
  owner_.running_.erase(entry_);
}

std::size_t AnalysisControl::cancel_all() {
  std::lock_guard lock(mutex_);
  std::size_t stopped = 0;
  for (auto& flag : running_) {
    if (flag->raised()) continue;  // stopped by an earlier press, still winding down
    flag->raise();
    ++stopped;
  }
  return stopped;
}

}  // namespace lumbra
