/*
 * Keeps a cancel flag for each live analysis run in a list guarded by one mutex, and builds the
 * shared geocoder on its first request. It can also raise every flag not yet raised, counting only
 * those.
 */
#include "app/analysis_control.h"

#include "app/version.h"

namespace lumbra {

AnalysisControl::Run::Run(AnalysisControl& owner) : owner_(owner) {
  std::lock_guard lock(owner_.mutex_);
  // List iterators stay valid through other inserts and erases, so the destructor can erase this
  // run's own entry directly.
  entry_ = owner_.running_.insert(owner_.running_.end(), std::make_shared<platform::CancelFlag>());
}

AnalysisControl::Run::~Run() {
  std::lock_guard lock(owner_.mutex_);
  owner_.running_.erase(entry_);
}

Geocoder& AnalysisControl::geocoder() {
  std::lock_guard lock(mutex_);
  if (!geocoder_)
    geocoder_ = std::make_unique<Geocoder>(
        GeocoderConfig{"Lumbra/" + std::string(APP_VERSION),
                       default_geocoder_cache_file().value_or(std::filesystem::path())});
  return *geocoder_;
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
