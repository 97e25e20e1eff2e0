#include "tests/support/barriers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace lumbra::test {

namespace {

constexpr std::chrono::minutes GIVE_UP{1};

// poll() on one descriptor until it is readable or the minute is over.
bool await_readable(int fd) {
  const auto until = std::chrono::steady_clock::now() + GIVE_UP;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

bool eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + GIVE_UP;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool await_exit(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;  // gone and reaped already
  const bool ended = await_readable(fd);
  ::close(fd);
  return ended;
}

PidChannel::PidChannel(const std::string& path) : path_(path) {
  if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("cannot make the fifo " + path_);
}

std::optional<pid_t> PidChannel::receive() const {
  // Opened without blocking, so a program that never comes cannot hang us;
  // until a writer has come and gone, poll() reports no hang-up.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[64];
  while (await_readable(fd)) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EAGAIN) continue;
    break;  // the writer is done
  }
  ::close(fd);
  try {
    return static_cast<pid_t>(std::stol(text));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace lumbra::test
