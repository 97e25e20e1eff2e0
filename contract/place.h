#pragma once
// The place of a file, read from the names of the folders above it, and the
// cleaning every place name gets.

#include "contract/path_text.h"

#include <optional>
#include <string>
#include <string_view>

namespace lumbra {

// `home` is the user's home folder (empty when unknown): the walk never looks
// at it or above it, since those names are the machine's, not the footage's.
std::optional<std::string> infer_path_place(std::string_view path, bool use_path_place,
                                            bool stop_at_containers, std::string_view home = {},
                                            PathStyle style = NATIVE_PATH_STYLE);
// A name as a place, cleaned as folder names are: trimmed, runs of spaces made
// one; none when the name says nothing about a place (a generic word, or fewer
// than two characters once digits, spaces and "-._" are set aside).
std::optional<std::string> place_from_name(std::string_view name,
                                           PathStyle style = NATIVE_PATH_STYLE);
std::string parent_dir_text(std::string_view path, PathStyle style = NATIVE_PATH_STYLE);

}  // namespace lumbra
