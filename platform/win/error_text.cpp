#include "platform/win/error_text.h"

#include <fmt/format.h>

#include <algorithm>

namespace lumbra::platform::win {

std::string message_text(DWORD error_number, HMODULE module) {
  wchar_t* message = nullptr;
  // Language 0: the user's own language, falling back as the system does.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
          (module ? FORMAT_MESSAGE_FROM_HMODULE : 0),
      module, error_number, MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL),
      reinterpret_cast<LPWSTR>(&message), 0, nullptr);
  std::wstring wide(message ? message : L"", length);
  if (message) ::LocalFree(message);
  while (!wide.empty() && (wide.back() == L' ' || wide.back() == L'\t' || wide.back() == L'\r' ||
                           wide.back() == L'\n'))
    wide.pop_back();
  std::string text;
  if (!wide.empty()) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(std::max(size, 0)));
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                          nullptr, nullptr);
  }
  // The same shape as the C library's text for a number it does not know.
  if (text.empty()) text = fmt::format("Unknown error {}", error_number);
  return fmt::format("{} (os error {})", text, error_number);
}

}  // namespace lumbra::platform::win
