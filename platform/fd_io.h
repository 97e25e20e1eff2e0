#pragma once
// Pieces the platform files share when they work on open files and on names
// in shared folders.

#include <optional>
#include <string>
#include <string_view>

namespace lumbra::platform {

#ifndef _WIN32
// All of `bytes` at the file's position, or false with errno set.
bool write_all(int fd, std::string_view bytes);
#endif

// Thirty-two hex digits from the system's random source: part of a name that
// nobody can guess ahead of us and plant a link at. None when the source
// fails, with errno set (on Windows, the thread's last error).
std::optional<std::string> random_hex();

}  // namespace lumbra::platform
