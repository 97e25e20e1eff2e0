#include "platform/open_link.h"

#include "platform/paths.h"

#include <fmt/format.h>

#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <shellapi.h>

#include <cstdint>

namespace lumbra::platform {

std::optional<std::string> open_with_default_handler(const std::string& url) {
  // Some handlers are shell extensions reached through COM: the thread needs
  // it, in the apartment a window thread has.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const auto code = reinterpret_cast<std::intptr_t>(::ShellExecuteW(
      nullptr, L"open", text_to_native(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (SUCCEEDED(com)) ::CoUninitialize();
  // Above 32 is success; anything else is an error code of its own kind.
  if (code > 32) return std::nullopt;
  return fmt::format("打开浏览器失败（ShellExecuteW 返回 {}）", code);
}

}  // namespace lumbra::platform
