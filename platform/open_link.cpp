/*
 * Starts the desktop's default handler for the link through GIO and, on failure, returns text that
 * carries the GError code (0 when none was given).
 */
#include "platform/open_link.h"

#include <fmt/format.h>
#include <gio/gio.h>

namespace lumbra::platform {

std::optional<std::string> open_with_default_handler(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return std::nullopt;
  const int code = error != nullptr ? error->code : 0;
  g_clear_error(&error);
  return fmt::format("打开浏览器失败（g_app_info_launch_default_for_uri 返回 {}）", code);
}

}  // namespace lumbra::platform
