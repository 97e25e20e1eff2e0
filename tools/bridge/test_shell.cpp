/*
 * Provides scripted shell services behind one mutex: queue_pick stores path lists that pick_paths
 * hands out one per call, first in first out, and open_url only records each URL so that opened()
 * can return a copy of the list.
 */
#include "tools/bridge/test_shell.h"

namespace lumbra::bridge {

std::vector<std::string> TestShell::pick_paths(std::string_view) {
  std::lock_guard lock(mutex_);
  if (picks_.empty()) return {};  // as if the user cancelled
  auto paths = std::move(picks_.front());
  picks_.pop_front();
  return paths;
}

std::optional<std::string> TestShell::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  opened_.push_back(url);
  return std::nullopt;
}

void TestShell::queue_pick(std::vector<std::string> paths) {
  std::lock_guard lock(mutex_);
  picks_.push_back(std::move(paths));
}

std::vector<std::string> TestShell::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

}  // namespace lumbra::bridge
