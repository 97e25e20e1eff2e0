#include "contract/base64.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>
#else
#include <sodium.h>
#endif

#include <cstdlib>

namespace lumbra {

#ifdef _WIN32

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  if (bytes.size() > MAXDWORD / 2) std::abort();  // pictures are far smaller
  constexpr DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  const auto size = static_cast<DWORD>(bytes.size());
  DWORD length = 0;
  if (!CryptBinaryToStringA(bytes.data(), size, flags, nullptr, &length)) std::abort();
  std::string out(length, '\0');
  if (!CryptBinaryToStringA(bytes.data(), size, flags, out.data(), &length)) std::abort();
  out.resize(length);  // the count without the terminating NUL
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.empty()) return std::vector<std::uint8_t>{};
  if (text.size() % 4 != 0 || text.size() > MAXDWORD) return std::nullopt;
  const auto size = static_cast<DWORD>(text.size());
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  DWORD length = static_cast<DWORD>(out.size());
  if (!CryptStringToBinaryA(text.data(), size, CRYPT_STRING_BASE64, out.data(), &length, nullptr,
                            nullptr))
    return std::nullopt;
  out.resize(length);
  // The system's decoder passes over line breaks and stray characters: only the
  // one text that encodes these bytes is base64 here.
  if (base64_encode(out) != text) return std::nullopt;
  return out;
}

#else

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  const std::size_t size = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), size, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);  // the library writes a terminating NUL
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

#endif

}  // namespace lumbra
