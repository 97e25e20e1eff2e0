#include "platform/paths.h"

#include "contract/path_text.h"

#include <cstdlib>

namespace lumbra::platform {

namespace {

// Length of the well-formed UTF-8 sequence at `i`, or the length of its
// longest valid prefix negated (at least -1) when it is ill-formed.
int sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k < need; ++k) {
    if (i + k >= s.size()) return -k;
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return -k;
  }
  return need;
}

// A byte of 0x80..0xFF as U+F700 + byte, in UTF-8 (EF 9E/9F xx).
void append_escaped_byte(std::string& out, char byte) {
  const unsigned code = 0xF700u + static_cast<unsigned char>(byte);
  out.push_back(static_cast<char>(0xE0u | code >> 12));
  out.push_back(static_cast<char>(0x80u | (code >> 6 & 0x3Fu)));
  out.push_back(static_cast<char>(0x80u | (code & 0x3Fu)));
}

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
  std::size_t i = 0;
  // Plain ASCII needs no checking beyond a look at each byte.
  while (i < native.size() && static_cast<unsigned char>(native[i]) < 0x80) ++i;
  out.append(native.substr(0, i));
  while (i < native.size()) {
    const int n = sequence_length(native, i);
    if (n <= 0) {
      append_escaped_byte(out, native[i++]);
    } else if (n == 3 && escaped_path_byte(native, i) >= 0) {
      // A real escape character: escaped itself, byte by byte.
      for (int k = 0; k < 3; ++k) append_escaped_byte(out, native[i++]);
    } else {
      out.append(native.substr(i, n));
      i += n;
    }
  }
}

std::string text_to_native(std::string_view text) { return path_text_bytes(text); }

std::filesystem::path temp_dir() {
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
