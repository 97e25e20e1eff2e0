#pragma once
// Renames that never replace a file: the target name must be free at the very
// moment of the rename, not merely when we last looked. A path holding a NUL
// names no file and fails with EINVAL.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace lumbra::platform {

enum class RenameStatus { Renamed, TargetExists, Failed };

struct RenameResult {
  RenameStatus status;
  int error = 0;  // errno when Failed
};

// Renamed, TargetExists when anything holds the name `to`, or Failed with the
// system's errno. Where the file system refuses the no-replace flag, a hard
// link or an exclusive reservation of the name stands in for it; whichever
// way, the file never ends with two names and a failure is never reported as
// done.
RenameResult rename_no_replace(const std::string& from, const std::string& to);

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

RenameResult rename_no_replace(const std::string& from, const std::string& to,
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
// holds the errno, ENOENT when the name is free).
std::optional<FileId> file_id(const std::string& path, int* error = nullptr);

// Identities and no-replace renames of the files of one folder after another,
// through a handle on the folder: its path is walked once, not at every call
// (a rename walks it twice), and each call sees the folder the last one saw.
// Answers as file_id and rename_no_replace do.
class FolderHandle {
 public:
  FolderHandle() = default;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  ~FolderHandle();

  std::optional<FileId> file_id(const std::string& path, int* error = nullptr);
  RenameResult rename_no_replace(const std::string& from, const std::string& to);

 private:
  // The name of `path` within the open folder, which is opened for it when
  // need be; nullptr when the path goes the long way.
  const char* name_in_folder(const std::string& path);

  std::string folder_;
  int fd_ = -1;
};

// Whether the name `path` is in use: a file, a folder, or a link even when it
// leads nowhere. Exactly what makes rename_no_replace answer TargetExists.
bool name_taken(const std::string& path);

// 0 when this user may add and remove names in `folder`, otherwise the errno
// a rename there would fail with.
int folder_write_error(const std::string& folder);

// The longest file name in bytes that `folder`'s file system takes; 255 when
// it does not say.
std::size_t name_max(const std::string& folder);

// Removes a file; errors are the caller's to ignore.
bool remove_file(const std::string& path);

}  // namespace lumbra::platform
