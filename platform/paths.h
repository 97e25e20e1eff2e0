#pragma once
// Paths as the program's text, and the folders the program keeps things in.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumbra::platform {

// File-system bytes as UTF-8 text: an ill-formed sequence becomes U+FFFD.
std::string path_to_text(std::string_view native);
void append_path_text(std::string& out, std::string_view native);

// The text the page sends back, as a path for the file system.
inline std::filesystem::path text_to_path(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

// $TMPDIR when set to an absolute path, otherwise /tmp.
std::filesystem::path temp_dir();
// $XDG_CONFIG_HOME when absolute, otherwise $HOME/.config; none when neither is known.
std::optional<std::filesystem::path> config_home();
// $XDG_DATA_HOME when absolute, otherwise $HOME/.local/share; none when neither is known.
std::optional<std::filesystem::path> data_home();

// The application identifier names our folders under the config and data homes.
inline constexpr std::string_view APP_IDENTIFIER = "com.corvane.reeltag.win";

}  // namespace lumbra::platform
