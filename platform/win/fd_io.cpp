/*
 * Holds the Windows write loop and the random hex source. write_all writes in pieces no larger
 * than 1 GiB and advances by what was actually written. random_hex turns 16 bytes from the system
 * generator into 32 lowercase hex characters.
 */
#include "platform/fd_io.h"

#include "platform/win/file_io.h"

#include <windows.h>
// After windows.h, which they rely on.
#include <bcrypt.h>
#include <winternl.h>

#include <fmt/format.h>

#include <algorithm>

namespace lumbra::platform {

namespace win {

bool write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile takes at most a DWORD at once.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace win

std::optional<std::string> random_hex() {
  unsigned char random[16];
  const NTSTATUS status =
      ::BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status != 0) {
    ::SetLastError(::RtlNtStatusToDosError(status));
    return std::nullopt;
  }
  std::string out;
  for (const unsigned char byte : random) out += fmt::format("{:02x}", byte);
  return out;
}

}  // namespace lumbra::platform
