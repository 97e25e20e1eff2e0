#pragma once
// Renames that never replace a file: the target name must be free at the very
// moment of the rename, not merely when we last looked. Paths are native paths
// (platform/paths.h). A path holding a NUL names no file and fails with EINVAL
// (ERROR_INVALID_NAME on Windows). Errors are errno values on Linux and Win32
// error codes on Windows, as os_error_text takes them.

#include "platform/paths.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#ifndef _WIN32
#include <cerrno>
#endif

namespace lumbra::platform {

// The error that says nothing holds a name. (Windows answers a folder on the
// way that is missing with another, ERROR_PATH_NOT_FOUND.)
#ifdef _WIN32
inline constexpr int NO_SUCH_FILE = 2;  // ERROR_FILE_NOT_FOUND
#else
inline constexpr int NO_SUCH_FILE = ENOENT;
#endif

enum class RenameStatus { Renamed, TargetExists, Failed };

struct RenameResult {
  RenameStatus status;
  int error = 0;  // the system's error when Failed
};

// Renamed, TargetExists when anything holds the name `to`, or Failed with the
// system's error. Where the file system refuses the no-replace flag, a hard
// link or an exclusive reservation of the name stands in for it; whichever
// way, the file never ends with two names and a failure is never reported as
// done. On Windows a move that is refused with access denied is tried once
// more through a handle on the file, still without replacing.
RenameResult rename_no_replace(const NativePath& from, const NativePath& to);

#ifdef _WIN32
// The first attempt of a Windows rename, MoveFileExW without replacing: 0, or
// the Win32 error. A test puts in one that answers access denied, to walk the
// second attempt through a handle.
struct RenameCalls {
  std::function<unsigned long(const wchar_t* from, const wchar_t* to)> move_file;
};
#else
// The system calls, each answering 0, or -1 with errno set, as they do.
namespace syscalls {
int renameat2_noreplace(const char* from, const char* to);
int link(const char* from, const char* to);
int unlink(const char* path);
int rename(const char* from, const char* to);
int open(const char* path, int flags, unsigned mode);
}  // namespace syscalls

// The system calls a no-replace rename is made of, the real ones unless a
// test puts in one that refuses, to walk a fallback on any file system.
struct RenameCalls {
  std::function<int(const char* from, const char* to)> renameat2_noreplace =
      syscalls::renameat2_noreplace;
  std::function<int(const char* from, const char* to)> link = syscalls::link;
  std::function<int(const char* path)> unlink = syscalls::unlink;
  std::function<int(const char* from, const char* to)> rename = syscalls::rename;
  std::function<int(const char* path, int flags, unsigned mode)> open = syscalls::open;
};

#endif

RenameResult rename_no_replace(const NativePath& from, const NativePath& to,
                               const RenameCalls& calls);

// Which file a name leads to: the device and inode, the same while the file is
// edited in place, different once it is replaced by another file.
struct FileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  // When the file was made, in nanoseconds since 1970; 0 where the file system
  // keeps no such time. A deleted file's inode number soon goes to a new file,
  // and only this tells the two apart.
  std::uint64_t born = 0;
  // The same device and inode, born at the same time where both sides know it
  // (logs of earlier versions recorded no birth).
  friend bool operator==(const FileId& a, const FileId& b) {
    return a.dev == b.dev && a.ino == b.ino && (a.born == 0 || b.born == 0 || a.born == b.born);
  }
};

// The identity of what is at `path`, a link itself rather than what it leads
// to; none when nothing is there or it cannot be looked at (`error` then
// holds the system's error, NO_SUCH_FILE when the name is free). On Windows
// the device is the volume's serial number and the inode the file's index.
std::optional<FileId> file_id(const NativePath& path, int* error = nullptr);

// Identities and no-replace renames of the files of one folder after another,
// through a handle on the folder: its path is walked once, not at every call
// (a rename walks it twice), and each call sees the folder the last one saw.
// Answers as file_id and rename_no_replace do. On Windows each call goes by
// its path.
class FolderHandle {
 public:
  FolderHandle() = default;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  ~FolderHandle();

  std::optional<FileId> file_id(const NativePath& path, int* error = nullptr);
  RenameResult rename_no_replace(const NativePath& from, const NativePath& to);

#ifndef _WIN32
 private:
  // The name of `path` within the open folder, which is opened for it when
  // need be; nullptr when the path goes the long way.
  const char* name_in_folder(const std::string& path);

  std::string folder_;
  int fd_ = -1;
#endif
};

// Whether the name `path` is in use: a file, a folder, or a link even when it
// leads nowhere. Exactly what makes rename_no_replace answer TargetExists.
bool name_taken(const NativePath& path);

// 0 when this user may add and remove names in `folder`, otherwise the error
// a rename there would fail with.
int folder_write_error(const NativePath& folder);

// The longest file name in bytes that `folder`'s file system takes; 255 when
// it does not say. (Windows counts UTF-16 units, never more than the bytes of
// the same name in UTF-8.)
std::size_t name_max(const NativePath& folder);

// Removes a file; errors are the caller's to ignore.
bool remove_file(const NativePath& path);

}  // namespace lumbra::platform
