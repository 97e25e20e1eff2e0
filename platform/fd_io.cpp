/*
 * Loops that finish a write, or a read of random bytes, despite short results and interrupted
 * calls.
 */
#include "platform/fd_io.h"

#include <fmt/format.h>

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

namespace lumbra::platform {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> random_hex() {
  unsigned char random[16];
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked for. EINTR retries; any other error gives none,
  // with errno set.
  while (filled < sizeof random) {
    const ssize_t n = ::getrandom(random + filled, sizeof random - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(n);
  }
  std::string out;
  // Sixteen bytes at two lowercase hex digits each make thirty-two characters.
  for (const unsigned char byte : random) out += fmt::format("{:02x}", byte);
  return out;
}

}  // namespace lumbra::platform
