#pragma once
// The place of a file, read from the names of the folders above it.

#include <optional>
#include <string>
#include <string_view>

namespace lumbra {

std::optional<std::string> infer_path_place(std::string_view path, bool use_path_place,
                                            bool stop_at_containers);
std::string parent_dir_text(std::string_view path);

}  // namespace lumbra
