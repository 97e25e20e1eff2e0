#pragma once
// Path texts compared as paths: component by component, "/" and "\" both
// separators, repeated separators ignored, letter case significant.

#include <string>
#include <string_view>

namespace lumbra {

// <0, 0, >0 like strcmp: a rooted path before a relative one, then names by
// their bytes, a shorter path before one it is a prefix of.
int compare_path_text(std::string_view a, std::string_view b);

// Equal texts for component-equal paths; for hashing path identities.
std::string path_identity(std::string_view path);

inline bool same_path_text(std::string_view a, std::string_view b) {
  return compare_path_text(a, b) == 0;
}

// The parent folder's text, or empty when the path has none ("/" has none,
// "/a" has "/", "a" has "").
std::string_view parent_path_text(std::string_view path);

}  // namespace lumbra
