#include "platform/fs.h"

#include "platform/fd_io.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lumbra::platform {

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* msg = strerror_r(error_number, buffer, sizeof buffer);
  std::string text = msg ? msg : "Unknown error";
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return fmt::format("{} (os error {})", text, error_number);
}

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Where a chain of links ends: the path itself when it is no link, also when
// nothing is there yet (a dangling link leads to the file to create).
std::optional<std::filesystem::path> final_target(std::filesystem::path path, int& error) {
  for (int hop = 0; hop < 40; ++hop) {  // the kernel's own limit on a chain
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    for (;;) {
      const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) {
        error = errno;
        return std::nullopt;
      }
      // A link that grew since lstat: read again with more room.
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    std::filesystem::path next(target);
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  error = ELOOP;
  return std::nullopt;
}

// A name beside `path` that nobody can guess ahead of us and plant a link at.
std::optional<std::filesystem::path> staging_name(const std::filesystem::path& path, int& error) {
  const auto random = random_hex();
  if (!random) {
    error = errno;
    return std::nullopt;
  }
  std::filesystem::path staged = path;
  staged += "." + *random + ".tmp";
  return staged;
}

}  // namespace

ReadResult read_file(const std::filesystem::path& path) {
  ReadResult result;
  if (holds_nul(path.native())) {
    result.error = os_error_text(EINVAL);
    return result;
  }
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) {
    result.error = os_error_text(errno);
    return result;
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = os_error_text(errno);
      return result;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  result.bytes = std::move(bytes);
  return result;
}

std::optional<std::string> read_regular_head(const std::string& path, std::uint64_t limit) {
  if (holds_nul(path)) return std::nullopt;
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto want = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit);
  std::string bytes(want, '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = ::read(file.fd, bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return bytes;
}

std::optional<std::string> create_dirs(const std::filesystem::path& dir) {
  if (holds_nul(dir.native())) return os_error_text(EINVAL);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return os_error_text(ec.value());
  return std::nullopt;
}

std::optional<std::string> create_private_dir(const std::filesystem::path& dir) {
  if (dir.has_parent_path()) {
    if (auto failed = create_dirs(dir.parent_path())) return failed;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_error_text(errno);
  return std::nullopt;
}

NewFolder make_new_private_folder(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return NewFolder::Made;
  return errno == EEXIST ? NewFolder::NameTaken : NewFolder::Failed;
}

std::optional<std::string> write_file_atomic(const std::filesystem::path& link_or_file,
                                             std::string_view bytes, unsigned mode, Links links) {
  if (holds_nul(link_or_file.native())) return os_error_text(EINVAL);
  std::filesystem::path path = link_or_file;
  if (links == Links::Follow) {
    // Renaming onto a link would replace the link and leave its target stale.
    int resolve_error = 0;
    auto resolved = final_target(link_or_file, resolve_error);
    if (!resolved) return os_error_text(resolve_error);
    path = std::move(*resolved);
  }

  int fail = 0;
  const auto temp = staging_name(path, fail);
  if (!temp) return os_error_text(fail);
  {
    // Created owner-only; `mode` is set before the file takes its name.
    Fd file(::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.fd < 0) return os_error_text(errno);
    if (::fchmod(file.fd, mode) != 0 || !write_all(file.fd, bytes) || ::fsync(file.fd) != 0)
      fail = errno;
    if (::close(file.fd) != 0 && fail == 0) fail = errno;
    file.fd = -1;
  }
  // rename() acts on the name itself: a link there is replaced, never followed.
  if (fail == 0 && ::rename(temp->c_str(), path.c_str()) != 0) fail = errno;
  if (fail != 0) {
    ::unlink(temp->c_str());
    return os_error_text(fail);
  }
  return std::nullopt;
}

}  // namespace lumbra::platform
