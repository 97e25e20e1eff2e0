#pragma once
// Paths as the program's text, and the folders the program keeps things in.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumbra::platform {

// A path as the system takes it: bytes on Linux, UTF-16 on Windows.
using NativePath = std::filesystem::path::string_type;
using NativePathView = std::basic_string_view<std::filesystem::path::value_type>;

// A native path as UTF-8 path text. Bytes that are not well-formed UTF-8
// (and characters U+F780..U+F7FF) travel escaped, one character per byte, as
// contract/path_text.h describes, so text_to_native gives back the exact path.
// On Windows the path's UTF-16 is first written as UTF-8 that lets an unpaired
// surrogate through (as three bytes, escaped like any other ill-formed bytes).
std::string path_to_text(NativePathView native);
void append_path_text(std::string& out, NativePathView native);

// The native path a path text stands for: what the file system is given.
// On Windows, escaped bytes that make no UTF-16 come back as U+FFFD.
NativePath text_to_native(std::string_view text);
// text_to_native's answer without the copy where the text is that already
// (on Linux, a text without escapes); otherwise it is made in `scratch`.
const NativePath& native_path_of(const std::string& text, NativePath& scratch);
inline std::filesystem::path text_to_path(std::string_view text) {
  return std::filesystem::path(text_to_native(text));
}

// Paths as the media layer and run_process hand them around: the native bytes
// on Linux, path text on Windows (where the native path is UTF-16).
NativePath os_native(const std::string& path);
std::string os_path(NativePathView native);

// Bytes as path text: well-formed UTF-8 kept, everything else escaped.
void append_bytes_as_path_text(std::string& out, std::string_view bytes);

// The user's own folder: $HOME when absolute (Windows: the profile folder);
// none when it is not known.
std::optional<std::filesystem::path> user_home();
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
