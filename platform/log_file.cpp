#include "platform/log_file.h"

#include "platform/fd_io.h"
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace lumbra::platform {

namespace {

std::string join(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

// `name` with random characters before its last dot; none when the system's
// random source fails.
std::optional<std::string> with_random(std::string_view name) {
  const auto random = random_hex();
  if (!random) return std::nullopt;
  const std::size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
  return std::string(stem) + "_" + *random + std::string(ext);
}

int open_exclusive(const std::string& path) {
  // O_EXCL never follows a link at the name: it fails on anything there.
  // Read access too: a mapping for appends needs it.
  return ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

LogFile::~LogFile() {
  close();
}

void LogFile::close() noexcept {
  seal(nullptr);
  if (file_ >= 0) ::close(file_);
  file_ = -1;
}

namespace {
// Reserved a mebibyte at a time: some six thousand renames.
constexpr std::size_t MAP_STEP = std::size_t{1} << 20;
// Made writable ahead of the appends, at least what comes between two syncs of
// the journal, so that appends take no page fault each.
constexpr std::size_t WRITABLE_AHEAD = std::size_t{256} << 10;
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
}  // namespace

void LogFile::make_writable_ahead() {
  if (map_ == nullptr) return;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t from = used_ / page * page;
  const std::size_t to = std::min(mapped_, from + WRITABLE_AHEAD);
  // One call instead of a fault per page; a system without it faults as before.
  if (to > from) ::madvise(map_ + from, to - from, MADV_POPULATE_WRITE);
}

bool LogFile::map_for_appends() {
  if (file_ < 0 || map_ != nullptr) return false;
  struct stat st {};
  if (::fstat(file_, &st) != 0) return false;
  used_ = static_cast<std::size_t>(st.st_size);
  return grow(used_, nullptr);
}

bool LogFile::grow(std::size_t needed, int* error) {
  std::size_t size = std::max(mapped_ * 2, MAP_STEP);
  while (size < needed + 1) size *= 2;
  // The space is written with zeros first, not merely reserved: a full disk
  // fails here rather than as a fault while copying, and the blocks are in
  // place, so that a sync of later appends writes their bytes alone, with no
  // change to the file's layout to commit (which would hold up the renames).
  static const char ZEROS[64 << 10] = {};
  for (std::size_t have = map_ == nullptr ? used_ : mapped_; have < size;) {
    const std::size_t n = std::min(sizeof ZEROS, size - have);
    if (!write_all(file_, std::string_view(ZEROS, n))) {
      if (error) *error = errno;
      if (map_ == nullptr) ::ftruncate(file_, static_cast<off_t>(used_));
      return false;
    }
    have += n;
  }
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file_, 0);
  if (map == MAP_FAILED) {
    if (error) *error = errno;
    if (map_ == nullptr) ::ftruncate(file_, static_cast<off_t>(used_));
    return false;
  }
  if (map_ != nullptr) ::munmap(map_, mapped_);
  map_ = static_cast<char*>(map);
  mapped_ = size;
  make_writable_ahead();
  return true;
}

bool LogFile::seal(int* error) {
  if (map_ == nullptr) return true;
  ::munmap(map_, mapped_);
  map_ = nullptr;
  mapped_ = 0;
  if (::ftruncate(file_, static_cast<off_t>(used_)) != 0) {
    if (error) *error = errno;
    return false;
  }
  return true;
}

LogFile LogFile::create(const std::string& folder, const std::string& name, bool unpredictable,
                        std::string* error) {
  if (holds_nul(folder) || holds_nul(name)) {
    if (error) *error = os_error_text(EINVAL);
    return {};
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    const auto chosen = unpredictable ? with_random(name) : std::optional<std::string>(name);
    if (!chosen) {
      if (error) *error = os_error_text(errno);
      return {};
    }
    const std::string path = join(folder, *chosen);
    const int fd = open_exclusive(path);
    if (fd >= 0) {
      ::flock(fd, LOCK_EX | LOCK_NB);
      return LogFile(fd, path, folder);
    }
    // A random name that is taken was not ours to use; try another.
    if (errno != EEXIST || !unpredictable) {
      if (error) *error = os_error_text(errno);
      return {};
    }
  }
  if (error) *error = os_error_text(EEXIST);
  return {};
}

bool LogFile::append(std::string_view bytes, int* error) {
  if (file_ < 0) {
    if (error) *error = EBADF;
    return false;
  }
  if (map_ == nullptr) {
    if (write_all(file_, bytes)) return true;
    if (error) *error = errno;
    return false;
  }
  if (used_ + bytes.size() > mapped_ && !grow(used_ + bytes.size(), error)) return false;
  std::memcpy(map_ + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  return true;
}

bool LogFile::sync(int* error) {
  // The bytes and what it takes to read them back (the size), not the times.
  if (file_ < 0 || ::fdatasync(file_) != 0) {
    if (error) *error = file_ < 0 ? EBADF : errno;
    return false;
  }
  if (!folder_.empty()) {
    const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    folder_.clear();
  }
  // Written back, the pages are read-only again until touched.
  make_writable_ahead();
  return true;
}

OwnedRead read_own_log(const std::string& path, std::size_t limit, bool take) {
  OwnedRead out;
  if (holds_nul(path)) {
    out.error = os_error_text(EINVAL);
    return out;
  }
  // O_NONBLOCK: a planted fifo must not hang the window.
  const int fd = ::open(
      path.c_str(), (take ? O_RDWR | O_APPEND : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    struct stat st {};
    if (error == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      out.status = OwnedReadStatus::Link;
    } else {
      out.error = os_error_text(error);
    }
    return out;
  }
  out.lock = LogFile(fd, path, "");
  // Judged on the file actually opened, not on a name that may change meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.error = os_error_text(errno);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.status = OwnedReadStatus::NotRegular;
    return out;
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    out.status = OwnedReadStatus::Foreign;
    return out;
  }
  if (take && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    out.status = OwnedReadStatus::Busy;
    return out;
  }
  char buffer[65536];
  while (out.bytes.size() < limit) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - out.bytes.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = os_error_text(errno);
      return out;
    }
    if (n == 0) break;
    out.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  out.status = OwnedReadStatus::Read;
  return out;
}

bool remove_unless_busy(const std::string& path) {
  if (holds_nul(path)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  const bool removed = free && ::unlink(path.c_str()) == 0;
  ::close(fd);
  return removed;
}

}  // namespace lumbra::platform
