#pragma once
// Path texts compared as paths: component by component, repeated separators
// ignored, letter case significant. In the posix style "/" is the only
// separator ("\" is an ordinary character of a Linux name); in the Windows
// style "/" and "\" both are, and a path may begin with a drive ("C:") or a
// share ("\\server\share").
//
// A path text carries the file system's bytes as UTF-8. A byte that is not
// part of well-formed UTF-8 travels as one private-use character, U+F700 plus
// the byte (U+F780..U+F7FF); a real name's characters from that range travel
// the same way, byte by byte, so every name has exactly one text and back.

#include <cstddef>
#include <string>
#include <string_view>

namespace lumbra {

inline constexpr char32_t PATH_BYTE_ESCAPE_BASE = 0xF700;

// The byte escaped by the character at `pos`, or -1 when none starts there.
inline int escaped_path_byte(std::string_view text, std::size_t pos) {
  // U+F780..U+F7FF are EF 9E 80 .. EF 9F BF.
  if (pos + 2 >= text.size() || static_cast<unsigned char>(text[pos]) != 0xEF) return -1;
  const auto b1 = static_cast<unsigned char>(text[pos + 1]);
  const auto b2 = static_cast<unsigned char>(text[pos + 2]);
  if ((b1 != 0x9E && b1 != 0x9F) || b2 < 0x80 || b2 > 0xBF) return -1;
  return static_cast<int>(((b1 & 0x3Fu) << 6 | (b2 & 0x3Fu)) - 0x700u);
}

// The file-system bytes a path text stands for (every escape undone). Inline:
// the platform layer uses it without linking the naming rules.
inline std::string path_text_bytes(std::string_view text) {
  // Runs between escapes go in whole: most paths have none at all.
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t i = text.find('\xEF'); i != std::string_view::npos; i = text.find('\xEF', i)) {
    if (const int b = escaped_path_byte(text, i); b >= 0) {
      out.append(text.substr(from, i - from));
      out.push_back(static_cast<char>(b));
      i += 3;
      from = i;
    } else {
      ++i;
    }
  }
  out.append(text.substr(from));
  return out;
}

// Whether a path text is its bytes as they are, holding no escape: most are.
inline bool path_text_is_bytes(std::string_view text) {
  for (std::size_t i = text.find('\xEF'); i != std::string_view::npos; i = text.find('\xEF', i + 1))
    if (escaped_path_byte(text, i) >= 0) return false;
  return true;
}

// How a path text is split into names: at "/" only (Linux, where "\" is an
// ordinary character of a name), or at "/" and "\" with drive letters.
enum class PathStyle { posix, windows };

#ifdef _WIN32
inline constexpr PathStyle NATIVE_PATH_STYLE = PathStyle::windows;
#else
inline constexpr PathStyle NATIVE_PATH_STYLE = PathStyle::posix;
#endif

inline constexpr bool is_path_separator(char c, PathStyle style = NATIVE_PATH_STYLE) {
  return c == '/' || (style == PathStyle::windows && c == '\\');
}

// The text after the last separator: the whole text when there is none, empty
// when the path ends in one.
inline std::string_view name_after_last_separator(std::string_view path,
                                                  PathStyle style = NATIVE_PATH_STYLE) {
  std::size_t start = path.size();
  while (start > 0 && !is_path_separator(path[start - 1], style)) --start;
  return path.substr(start);
}

// <0, 0, >0 like strcmp: a drive or share first (drive letters in either
// case alike), then a rooted path before a relative one, then names by their
// bytes, a shorter path before one it is a prefix of.
int compare_path_text(std::string_view a, std::string_view b, PathStyle style = NATIVE_PATH_STYLE);

// Equal texts for component-equal paths; for hashing path identities.
std::string path_identity(std::string_view path, PathStyle style = NATIVE_PATH_STYLE);

inline bool same_path_text(std::string_view a, std::string_view b,
                           PathStyle style = NATIVE_PATH_STYLE) {
  return compare_path_text(a, b, style) == 0;
}

// The parent folder's text, or empty when the path has none ("/" has none,
// "/a" has "/", "a" has ""; "C:\a" has "C:\", "C:\" has none).
std::string_view parent_path_text(std::string_view path, PathStyle style = NATIVE_PATH_STYLE);

// A path text for people to read: each name holding escaped bytes is shown as
// GB18030 when its bytes are that, else with those bytes read as Latin-1.
// Only for showing; never a path to open.
std::string readable_path_text(std::string_view path, PathStyle style = NATIVE_PATH_STYLE);
// The same for one name, which holds no separator.
std::string readable_name_text(std::string_view name);

}  // namespace lumbra
