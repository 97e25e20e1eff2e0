#pragma once
// Append-only files that must never be written through a link or read when
// someone else could have written them: the undo journals of rename batches.

#include "platform/paths.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lumbra::platform {

struct OwnedRead;

// An open log file, locked against other writers and removers while open.
class LogFile {
 public:
  LogFile() = default;
  LogFile(LogFile&& other) noexcept { *this = std::move(other); }
  LogFile& operator=(LogFile&& other) noexcept {
    if (this != &other) {
      close();
      file_ = std::exchange(other.file_, NO_FILE);
      map_ = std::exchange(other.map_, nullptr);
      mapped_ = std::exchange(other.mapped_, 0);
      used_ = std::exchange(other.used_, 0);
      path_ = std::move(other.path_);
      folder_ = std::move(other.folder_);
    }
    return *this;
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  // Creates `folder`/`name` for appending, mode 0600 (on Windows the private
  // access of create_private_dir, owned by the user). Fails when anything is
  // at the name already, a link included: nothing is ever written through one.
  // With `unpredictable`, `name` gets random characters before its last dot,
  // for shared folders where anyone could plant something at a name we chose.
  static LogFile create(const NativePath& folder, const NativePath& name, bool unpredictable,
                        std::string* error);

  // The whole of `bytes` at the end, or false with the error number in `error`
  // (errno; on Windows a Win32 error code).
  bool append(std::string_view bytes, int* error);
  // The file's bytes on the disk; the first sync also makes its name durable.
  bool sync(int* error);

  // From now on appends go to a mapping of the file, space reserved ahead in
  // steps: an append is then a copy into memory the system already holds, so
  // it survives the program being killed at once, with no call per record. A
  // file left this way by a crash ends in zero bytes. False when the file
  // system cannot map it; appends then write as before.
  bool map_for_appends();
  // Ends the mapping and cuts the reserved space off: the file is exactly what
  // was appended.
  bool seal(int* error);

  bool is_open() const { return file_ != NO_FILE; }
  const NativePath& path() const { return path_; }

 private:
#ifdef _WIN32
  using File = void*;  // a HANDLE
  static constexpr File NO_FILE = nullptr;
#else
  using File = int;
  static constexpr File NO_FILE = -1;
#endif
  friend OwnedRead read_own_log(const NativePath& path, std::size_t limit, bool take);
  LogFile(File file, NativePath path, NativePath folder) noexcept
      : file_(file), path_(std::move(path)), folder_(std::move(folder)) {}
  void close() noexcept;

  bool grow(std::size_t needed, int* error);
#ifndef _WIN32
  void make_writable_ahead();
#endif

  File file_ = NO_FILE;
  char* map_ = nullptr;
  std::size_t mapped_ = 0;  // bytes reserved and mapped
  std::size_t used_ = 0;    // bytes appended
  NativePath path_;
  NativePath folder_;  // synced once, so the new name survives a power cut
};

enum class OwnedReadStatus { Read, Failed, Link, NotRegular, Foreign, Busy };

struct OwnedRead {
  OwnedReadStatus status = OwnedReadStatus::Failed;
  std::string bytes;
  std::string error;  // the system's text when Failed
  LogFile lock;       // the opened file, locked for this reader until dropped
};

// Reads a log only when it is this user's own: a regular file reached without
// a link at its name, owned by the user and writable by no one else (on
// Windows: no one but the user, SYSTEM and Administrators); at most
// `limit` bytes of it. With `take`, the file is opened for appending too and
// stays locked while the answer's `lock` lives; Busy when another holds it.
OwnedRead read_own_log(const NativePath& path, std::size_t limit = SIZE_MAX, bool take = true);

// Whether the user's own log at `path` may be removed now: false while
// another reader or writer holds it. Removes it when it may.
bool remove_unless_busy(const NativePath& path);

}  // namespace lumbra::platform
