#pragma once
// Protection of the API key at rest: sealed with a key that only this user can
// read, so the settings file alone does not give the key away.

#include <optional>
#include <string>
#include <string_view>

namespace lumbra::platform {

// How a sealed value begins: base64 of a fixed mark, then of the nonce and the
// box. No plain key is written so, so the form alone tells a seal from a key.
inline constexpr std::string_view SEALED_MARK = "LumbraSealedKey1";

// The sealed form of `plain` as standard padded base64 text (the mark, a
// nonce, the box). An empty text is stored as an empty text and needs no key.
// On failure returns none and, when `error` is given, sets it to the reason.
std::optional<std::string> protect_secret(std::string_view plain, std::string* error);

// The plain text behind a value made by protect_secret (or by versions that
// sealed without the mark), or none when `stored` is not ours to open (not
// base64, too short, no key, or the seal does not match).
std::optional<std::string> unprotect_secret(std::string_view stored);

// Whether `stored` is in the sealed form: the mark, a nonce, a tag and at least
// one byte, all in base64 (on Windows the mark and at least one byte). One that does not open (its key file lost or
// replaced) must never be taken as the key itself; any other text that does
// not open is a plain key.
bool looks_sealed(std::string_view stored);

}  // namespace lumbra::platform
