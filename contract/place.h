#pragma once
// The place of a file, read from the names of the folders above it.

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
std::string parent_dir_text(std::string_view path, PathStyle style = NATIVE_PATH_STYLE);

}  // namespace lumbra
