#pragma once
// Hands a link to whatever the desktop has chosen to open links of its kind.

#include <optional>
#include <string>

namespace lumbra::platform {

// Returns as soon as the handler was started, without waiting for it; the
// failure text, naming the desktop call and its error code, when none could be.
std::optional<std::string> open_with_default_handler(const std::string& url);

}  // namespace lumbra::platform
