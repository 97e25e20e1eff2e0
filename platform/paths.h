#pragma once
// Paths as the program's text, and the folders the program keeps things in.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumbra::platform {

// File-system bytes as UTF-8 path text. Bytes that are not well-formed UTF-8
// (and characters U+F780..U+F7FF) travel escaped, one character per byte, as
// contract/path_text.h describes, so text_to_path gives back the exact bytes.
std::string path_to_text(std::string_view native);
void append_path_text(std::string& out, std::string_view native);

// The bytes a path text stands for: what the file system is given.
std::string text_to_native(std::string_view text);
inline std::filesystem::path text_to_path(std::string_view text) {
  return std::filesystem::path(text_to_native(text));
}

// $TMPDIR when set to an absolute path, otherwise /tmp.
std::filesystem::path temp_dir();
// $XDG_CONFIG_HOME when absolute, otherwise $HOME/.config; none when neither is known.
std::optional<std::filesystem::path> config_home();
// $XDG_DATA_HOME when absolute, otherwise $HOME/.local/share; none when neither is known.
std::optional<std::filesystem::path> data_home();
// $XDG_STATE_HOME when absolute, otherwise $HOME/.local/state; none when neither is known.
std::optional<std::filesystem::path> state_home();
// $XDG_CACHE_HOME when absolute, otherwise $HOME/.cache; none when neither is known.
std::optional<std::filesystem::path> cache_home();

// The application identifier names our folders under the config, data and state homes.
// What is kept only to save work later (under the cache home) goes in a folder named
// CACHE_FOLDER.
inline constexpr std::string_view APP_IDENTIFIER = "com.corvane.reeltag.win";
inline constexpr std::string_view CACHE_FOLDER = "lumbra";

}  // namespace lumbra::platform
