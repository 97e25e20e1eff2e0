#include "platform/rename.h"

#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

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

// Whether `a` and `b` name one and the same file.
bool same_file(const char* a, const char* b) {
  struct stat sa {};
  struct stat sb {};
  return ::lstat(a, &sa) == 0 && ::lstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Whether `path` still names the empty file we created and hold open as `fd`.
bool our_reservation(const char* path, int fd) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path, &named) == 0 && S_ISREG(named.st_mode) &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino && named.st_size == 0;
}

// A hard link is as exclusive as the flag: it fails when the name is taken.
// The file has two names until the old one goes; if that fails, the new one
// goes again, so the file keeps exactly one.
RenameResult rename_by_link(const char* from, const char* to, const RenameCalls& calls) {
  if (calls.unlink(from) == 0) return {RenameStatus::Renamed};
  const int error = errno;
  // Only while both names still lead to this file: otherwise the new name is
  // someone else's by now, or removing it would leave the file with none.
  if (same_file(from, to)) calls.unlink(to);
  return {RenameStatus::Failed, error};
}

// Neither the flag nor hard links: claim the name with an exclusive create,
// which every file system has, and rename onto our own empty placeholder. No
// file that appears meanwhile can take the name, and one put in place of ours
// is seen by the check just before the rename; only a replacement in the
// instant between that check and the rename escapes us, which nothing safer
// can close without the system's help.
RenameResult rename_by_reservation(const char* from, const char* to, const RenameCalls& calls) {
  // A missing source answers as the rename would, before we create anything.
  struct stat source {};
  if (::lstat(from, &source) != 0) return from_errno(errno);
  const int fd = calls.open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return from_errno(errno);
  RenameResult result{RenameStatus::Renamed};
  if (!our_reservation(to, fd)) {
    // Removed, replaced or written to by someone else: the name is theirs now.
    result = {RenameStatus::TargetExists, EEXIST};
  } else if (calls.rename(from, to) != 0) {
    result = from_errno(errno);
    if (our_reservation(to, fd)) calls.unlink(to);
  }
  ::close(fd);
  return result;
}

// What is at `name` in `folder` (AT_FDCWD: a path), a link itself rather than
// what it leads to; errno when nothing can be looked at.
std::optional<FileId> identify(int folder, const char* name, int* error) {
  struct statx st {};
  if (::statx(folder, name, AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &st) != 0) {
    if (error) *error = errno;
    return std::nullopt;
  }
  FileId id{static_cast<std::uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor)), st.stx_ino};
  if ((st.stx_mask & STATX_BTIME) != 0 && st.stx_btime.tv_sec > 0)
    id.born = static_cast<std::uint64_t>(st.stx_btime.tv_sec) * 1000000000u + st.stx_btime.tv_nsec;
  return id;
}

// A path cut into its folder (not the root) and a name that is a file's own
// (not "." or ".."); none for anything else, which goes the path way.
struct InFolder {
  std::string_view folder;
  const char* name;
};
std::optional<InFolder> split_folder(const std::string& path) {
  // memrchr rather than rfind, which goes byte by byte: every rename and identity comes here.
  const auto* last = static_cast<const char*>(::memrchr(path.data(), '/', path.size()));
  if (last == nullptr || last == path.data() || holds_nul(path)) return std::nullopt;
  const std::size_t slash = static_cast<std::size_t>(last - path.data());
  const char* name = path.c_str() + slash + 1;
  if (*name == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
    return std::nullopt;
  return InFolder{std::string_view(path.data(), slash), name};
}

}  // namespace

namespace syscalls {

int renameat2_noreplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
int link(const char* from, const char* to) {
  return ::link(from, to);
}
int unlink(const char* path) {
  return ::unlink(path);
}
int rename(const char* from, const char* to) {
  return ::rename(from, to);
}
int open(const char* path, int flags, unsigned mode) {
  return ::open(path, flags, mode);
}

}  // namespace syscalls

RenameResult rename_no_replace(const std::string& from, const std::string& to) {
  static const RenameCalls system_calls;
  return rename_no_replace(from, to, system_calls);
}

RenameResult rename_no_replace(const std::string& from, const std::string& to,
                               const RenameCalls& calls) {
  // c_str() would stop at the NUL and rename some other file.
  if (holds_nul(from) || holds_nul(to)) return {RenameStatus::Failed, EINVAL};
  if (calls.renameat2_noreplace(from.c_str(), to.c_str()) == 0) return {RenameStatus::Renamed};
  const int error = errno;
  // Network shares, FUSE mounts and some card formats refuse the flag.
  if (!flag_refused(error)) return from_errno(error);
  if (calls.link(from.c_str(), to.c_str()) == 0)
    return rename_by_link(from.c_str(), to.c_str(), calls);
  const int link_error = errno;
  if (!links_refused(link_error)) return from_errno(link_error);
  return rename_by_reservation(from.c_str(), to.c_str(), calls);
}

std::optional<FileId> file_id(const std::string& path, int* error) {
  if (holds_nul(path)) {
    if (error) *error = EINVAL;
    return std::nullopt;
  }
  return identify(AT_FDCWD, path.c_str(), error);
}

FolderHandle::~FolderHandle() {
  if (fd_ >= 0) ::close(fd_);
}

const char* FolderHandle::name_in_folder(const std::string& path) {
  const auto split = split_folder(path);
  if (!split) return nullptr;
  if (fd_ < 0 || split->folder != folder_) {
    if (fd_ >= 0) ::close(fd_);
    folder_.assign(split->folder);
    fd_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  // A folder that cannot be opened: the path call says why.
  return fd_ >= 0 ? split->name : nullptr;
}

std::optional<FileId> FolderHandle::file_id(const std::string& path, int* error) {
  const char* name = name_in_folder(path);
  if (name == nullptr) return platform::file_id(path, error);
  return identify(fd_, name, error);
}

RenameResult FolderHandle::rename_no_replace(const std::string& from, const std::string& to) {
  const char* from_name = name_in_folder(from);
  const auto target = split_folder(to);
  // Within one folder only; the fallbacks for file systems that refuse the flag take paths.
  if (from_name != nullptr && target && target->folder == folder_) {
    if (::renameat2(fd_, from_name, fd_, target->name, RENAME_NOREPLACE) == 0)
      return {RenameStatus::Renamed};
    if (!flag_refused(errno)) return from_errno(errno);
  }
  return platform::rename_no_replace(from, to);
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
