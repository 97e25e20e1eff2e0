#include "platform/rename.h"

#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace lumbra::platform {

namespace {

RenameResult from_errno(int error) {
  if (error == EEXIST) return {RenameStatus::TargetExists, error};
  return {RenameStatus::Failed, error};
}

bool flag_refused(int error) {
  return error == EINVAL || error == ENOSYS || error == ENOTSUP;
}

bool links_refused(int error) {
  return error == EPERM || error == ENOTSUP || error == ENOSYS || error == EMLINK || error == EXDEV;
}

}  // namespace

RenameResult rename_no_replace(const std::string& from, const std::string& to) {
  // c_str() would stop at the NUL and rename some other file.
  if (holds_nul(from) || holds_nul(to)) return {RenameStatus::Failed, EINVAL};
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return {RenameStatus::Renamed};
  const int error = errno;
  if (!flag_refused(error)) return from_errno(error);

  // Some file systems (network, FUSE) refuse the flag. A hard link is just as
  // exclusive: it fails when the name is taken.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return {RenameStatus::Renamed};
  }
  const int link_error = errno;
  if (!links_refused(link_error)) return from_errno(link_error);

  // Neither is supported: look, then rename. The gap is as small as we can make it.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return {RenameStatus::TargetExists, EEXIST};
  if (::rename(from.c_str(), to.c_str()) == 0) return {RenameStatus::Renamed};
  return from_errno(errno);
}

bool name_taken(const std::string& path) {
  if (holds_nul(path)) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

int folder_write_error(const std::string& folder) {
  if (holds_nul(folder)) return EINVAL;
  // The effective ids: those the rename itself is judged by.
  if (::faccessat(AT_FDCWD, folder.empty() ? "." : folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0)
    return 0;
  return errno;
}

std::size_t name_max(const std::string& folder) {
  constexpr std::size_t fallback = 255;
  if (holds_nul(folder)) return fallback;
  errno = 0;
  const long max = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  return max > 0 ? static_cast<std::size_t>(max) : fallback;
}

bool remove_file(const std::string& path) {
  if (holds_nul(path)) return false;
  return ::unlink(path.c_str()) == 0;
}

}  // namespace lumbra::platform
