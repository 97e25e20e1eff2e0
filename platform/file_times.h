#pragma once
// When a file came into being on this disk.

#include "platform/paths.h"

#include <chrono>
#include <optional>

namespace lumbra::platform {

// The file's birth time (links followed); none when the file cannot be read or
// its file system keeps no birth time.
std::optional<std::chrono::system_clock::time_point> birth_time(const NativePath& path);

}  // namespace lumbra::platform
