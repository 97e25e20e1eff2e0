#pragma once
// Append-only files that must never be written through a link or read when
// someone else could have written them: the undo journals of rename batches.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumbra::platform {

struct OwnedRead;

// An open log file, locked against other writers and removers while open.
class LogFile {
 public:
  LogFile() = default;
  LogFile(LogFile&& other) noexcept;
  LogFile& operator=(LogFile&& other) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  // Creates `folder`/`name` for appending, mode 0600. Fails when anything is
  // at the name already, a link included: nothing is ever written through one.
  // With `unpredictable`, `name` gets random characters before its last dot,
  // for shared folders where anyone could plant something at a name we chose.
  static LogFile create(const std::string& folder, const std::string& name, bool unpredictable,
                        std::string* error);

  // The whole of `bytes` at the end, or false with errno in `error`.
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

  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  friend OwnedRead read_own_log(const std::string& path, std::size_t limit, bool take);
  LogFile(int fd, std::string path, std::string folder) noexcept
      : fd_(fd), path_(std::move(path)), folder_(std::move(folder)) {}
  void close() noexcept;

  bool grow(std::size_t needed, int* error);

  int fd_ = -1;
  char* map_ = nullptr;
  std::size_t mapped_ = 0;  // bytes reserved and mapped
  std::size_t used_ = 0;    // bytes appended
  std::string path_;
  std::string folder_;  // synced once, so the new name survives a power cut
};

enum class OwnedReadStatus { Read, Failed, Link, NotRegular, Foreign, Busy };

struct OwnedRead {
  OwnedReadStatus status = OwnedReadStatus::Failed;
  std::string bytes;
  std::string error;  // the system's text when Failed
  LogFile lock;       // the opened file, locked for this reader until dropped
};

// Reads a log only when it is this user's own: a regular file reached without
// a link at its name, owned by the user and writable by no one else; at most
// `limit` bytes of it. With `take`, the file is opened for appending too and
// stays locked while the answer's `lock` lives; Busy when another holds it.
OwnedRead read_own_log(const std::string& path, std::size_t limit = SIZE_MAX, bool take = true);

// Whether the user's own log at `path` may be removed now: false while
// another reader or writer holds it. Removes it when it may.
bool remove_unless_busy(const std::string& path);

}  // namespace lumbra::platform
