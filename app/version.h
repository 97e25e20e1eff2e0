/*
 * Compile-time identity strings: product name, version, window titles and the page's content
 * security policy. The versioned title is its own literal, so changing the version alone leaves it
 * stale.
 */
#pragma once
// The application's identity, fixed at build time.

#include <string_view>

namespace lumbra {

inline constexpr std::string_view PRODUCT_NAME = "Lumbra";
inline constexpr std::string_view APP_VERSION = "1.2.7";
inline constexpr std::string_view WINDOW_TITLE = "Lumbra Corvane";
inline constexpr std::string_view WINDOW_TITLE_VERSIONED = "Lumbra Corvane 1.2.7";
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'";

}  // namespace lumbra
