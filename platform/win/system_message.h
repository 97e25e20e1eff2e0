#pragma once
// The system's text for a Win32 error code, in the form every failure text of
// the program uses: the message, a space, "(os error N)".

#include "platform/paths.h"

#include <windows.h>

#include <string>

namespace lumbra::platform::win {

inline std::string system_error_text(DWORD code) {
  wchar_t* message = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  NativePath text(message != nullptr ? message : L"", length);
  if (message != nullptr) ::LocalFree(message);
  // Messages end in a line break (and some in spaces): the code follows on the same line.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                           text.back() == L'\t'))
    text.pop_back();
  std::string out = path_to_text(text);
  if (!out.empty()) out += ' ';
  return out + "(os error " + std::to_string(code) + ")";
}

}  // namespace lumbra::platform::win
