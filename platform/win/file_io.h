#pragma once
// Writing to open Windows files, shared by the file and log code.

#include <windows.h>

#include <string_view>

namespace lumbra::platform::win {

// All of `bytes` at the file's position, or false with the last error set.
bool write_all(HANDLE file, std::string_view bytes);

}  // namespace lumbra::platform::win
