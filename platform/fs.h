#pragma once
// File operations the core needs, with failures as the system's own words.

#include "platform/paths.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumbra::platform {

// The system's message for an error number (errno on Linux, a Win32 error
// code on Windows), then " (os error N)".
std::string os_error_text(int error_number);

struct ReadResult {
  std::optional<std::string> bytes;
  std::string error;  // os_error_text of the failure when bytes is empty
};
ReadResult read_file(const std::filesystem::path& path);

// Up to `limit` bytes from the start of a regular file; none for anything else
// or when it cannot be opened. Opened without blocking, so a named pipe in
// its place can hang neither the open nor the read.
std::optional<std::string> read_regular_head(const NativePath& path, std::uint64_t limit);

// Whether a path text holds a NUL, which would cut it short at the system's
// door: such a path names no file, so every call here refuses it (EINVAL).
inline bool holds_nul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}
// What a file whose path holds one is told, whatever was to be done with it.
inline constexpr const char* NUL_IN_PATH_TEXT = "路径含有空字符，无法交给文件系统";

// Creates a folder and its missing parents; the error text on failure.
std::optional<std::string> create_dirs(const std::filesystem::path& dir);

// Like create_dirs, but a last folder made here is private to the user (0700;
// on Windows only the user, SYSTEM and Administrators, as in the user's profile).
std::optional<std::string> create_private_dir(const std::filesystem::path& dir);

// Makes the folder `dir` (whose parent exists) private to the user, only when
// nothing has that name yet: two callers never share one.
enum class NewFolder { Made, NameTaken, Failed };
NewFolder make_new_private_folder(const std::filesystem::path& dir);

// What write_file_atomic does with a link at the name it writes.
enum class Links {
  // Writes the file the link leads to and keeps the link: in the user's own
  // folders a link is the user's doing (settings kept in a synced folder).
  Follow,
  // Replaces whatever holds the name, a link too, and never writes through
  // one: in a shared folder anyone may plant a link to any file of the user.
  Replace,
};

// Writes `bytes` to a temporary file beside `path` and moves it into place,
// so readers see either the old file or the whole new one, never a part.
// `mode` is applied to the new file before it becomes visible (on Windows only
// whether it is private: no group or other bits give the private folder's
// access; otherwise the folder's access is inherited). The temporary
// file is created exclusively under an unpredictable name, never through a
// link. Returns the error text on failure; the old file is then untouched.
std::optional<std::string> write_file_atomic(const std::filesystem::path& path,
                                             std::string_view bytes, unsigned mode = 0644,
                                             Links links = Links::Follow);

}  // namespace lumbra::platform
