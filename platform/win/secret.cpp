#include "platform/secret.h"

#include "contract/base64.h"
#include "platform/fs.h"

#include <windows.h>
// After windows.h, which it needs.
#include <dpapi.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace lumbra::platform {

namespace {

// Twelve bytes, so the mark's base64 is never shared with the bytes after it.
constexpr std::size_t MARK_SIZE = SEALED_MARK.size() / 4 * 3;

// Shown by tools that list protected data; it takes no part in the sealing.
constexpr const wchar_t* DESCRIPTION = L"Lumbra API key";

struct LocalFreeBlob {
  void operator()(BYTE* data) const { ::LocalFree(data); }
};

// The bytes behind SEALED_MARK.
const std::vector<std::uint8_t>& mark_bytes() {
  static const std::vector<std::uint8_t> bytes = base64_decode(SEALED_MARK).value();
  return bytes;
}

// The plain text of a DPAPI blob of this user's; none when it does not open.
std::optional<std::string> open_blob(std::span<const std::uint8_t> blob) {
  if (blob.empty()) return std::nullopt;
  DATA_BLOB in{static_cast<DWORD>(blob.size()), const_cast<BYTE*>(blob.data())};
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out))
    return std::nullopt;
  const std::unique_ptr<BYTE, LocalFreeBlob> owned(out.pbData);
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  return plain;
}

}  // namespace

// Sealed for the current user with no extra entropy, as the settings file has
// always held it, so a value written without the mark opens too.
std::optional<std::string> protect_secret(std::string_view plain, std::string* error) {
  if (plain.empty()) return std::string();
  if (plain.size() > MAXDWORD) {
    if (error != nullptr) *error = os_error_text(static_cast<int>(ERROR_INVALID_PARAMETER));
    return std::nullopt;
  }
  DATA_BLOB in{static_cast<DWORD>(plain.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, DESCRIPTION, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
    if (error != nullptr) *error = os_error_text(static_cast<int>(::GetLastError()));
    return std::nullopt;
  }
  const std::unique_ptr<BYTE, LocalFreeBlob> owned(out.pbData);
  std::vector<std::uint8_t> sealed = mark_bytes();
  sealed.insert(sealed.end(), out.pbData, out.pbData + out.cbData);
  return base64_encode(sealed);
}

std::optional<std::string> unprotect_secret(std::string_view stored) {
  const auto sealed = base64_decode(stored);
  if (!sealed) return std::nullopt;
  const std::span<const std::uint8_t> bytes(*sealed);
  if (looks_sealed(stored)) return open_blob(bytes.subspan(MARK_SIZE));
  // Sealed before seals carried the mark: only its opening tells it from a plain key.
  return open_blob(bytes);
}

bool looks_sealed(std::string_view stored) {
  if (!stored.starts_with(SEALED_MARK)) return false;
  const auto sealed = base64_decode(stored);
  return sealed && sealed->size() > MARK_SIZE;
}

}  // namespace lumbra::platform
