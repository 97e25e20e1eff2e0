#pragma once
// What the hosting shell does for commands that need the desktop: file dialogs
// and opening links. The desktop window and the test bridge each provide one.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumbra {

class ShellServices {
 public:
  virtual ~ShellServices() = default;
  // Blocks the calling task thread (never the UI thread) until the user chose;
  // empty when cancelled. `kind` "folder" picks one folder, anything else files.
  virtual std::vector<std::string> pick_paths(std::string_view kind) = 0;
  // Hands an http(s) link to the user's browser; the failure text when that fails.
  virtual std::optional<std::string> open_url(const std::string& url) = 0;
};

}  // namespace lumbra
