#pragma once
// The bridge's shell: no dialogs and no browsers. Tests script what the file
// dialog answers and read which links the page asked to open.

#include "surface/shell.h"

#include <deque>
#include <mutex>

namespace lumbra::bridge {

class TestShell : public ShellServices {
 public:
  std::vector<std::string> pick_paths(std::string_view kind) override;
  std::optional<std::string> open_url(const std::string& url) override;

  void queue_pick(std::vector<std::string> paths);
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::vector<std::string>> picks_;
  std::vector<std::string> opened_;
};

}  // namespace lumbra::bridge
