#include "platform/rename.h"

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

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool remove_file(const std::string& path) {
  return ::unlink(path.c_str()) == 0;
}

}  // namespace lumbra::platform
