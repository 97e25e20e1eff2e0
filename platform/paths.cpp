/*
 * Converts between native path bytes and path text through the path_text helpers, and finds the
 * user's home, temporary, config, data, state and cache folders from the environment. A variable
 * counts only when it is set, non-empty and absolute. Each XDG folder falls back to a fixed place
 * under $HOME, and is none when neither variable counts. Native and OS paths here are the same
 * bytes.
 */
#include "platform/paths.h"

#include "contract/path_text.h"

#include <cstdlib>

namespace lumbra::platform {

namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::filesystem::path p(v);
  if (!p.is_absolute()) return std::nullopt;  // relative values are to be ignored
  return p;
}

std::optional<std::filesystem::path> home_based(const char* xdg_name, const char* below_home) {
  if (auto p = absolute_env(xdg_name)) return p;
  if (auto home = absolute_env("HOME")) return *home / below_home;
  return std::nullopt;
}

}  // namespace

std::string path_to_text(std::string_view native) {
  std::string out;
  append_path_text(out, native);
  return out;
}

void append_path_text(std::string& out, std::string_view native) {
  append_bytes_as_path_text(out, native);
}

std::string text_to_native(std::string_view text) {
  return path_text_bytes(text);
}

// Returns `text` itself when it already holds the bytes; otherwise it fills `scratch` and returns
// that, so the result is valid only while both live.
const std::string& native_path_of(const std::string& text, std::string& scratch) {
  if (path_text_is_bytes(text)) return text;
  scratch = path_text_bytes(text);
  return scratch;
}

std::string os_native(const std::string& path) {
  return path;
}

std::string os_path(std::string_view native) {
  return std::string(native);
}

std::optional<std::filesystem::path> user_home() {
  return absolute_env("HOME");
}

std::filesystem::path temp_dir() {
  // Falls back to /tmp when TMPDIR is unset, empty or relative.
  if (auto p = absolute_env("TMPDIR")) return *p;
  return "/tmp";
}

std::optional<std::filesystem::path> config_home() {
  return home_based("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> data_home() {
  return home_based("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> state_home() {
  return home_based("XDG_STATE_HOME", ".local/state");
}

std::optional<std::filesystem::path> cache_home() {
  return home_based("XDG_CACHE_HOME", ".cache");
}

}  // namespace lumbra::platform
