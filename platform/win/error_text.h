#pragma once
// A Windows error code as the text shown to people: "… (os error N)".

#include <windows.h>

#include <string>

namespace lumbra::platform::win {

// The message of `error_number` in the user's language, from `module`'s
// message table before the system's when given (winhttp.dll for its codes).
std::string message_text(DWORD error_number, HMODULE module = nullptr);

}  // namespace lumbra::platform::win
