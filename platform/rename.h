#pragma once
// Renames that never replace a file: the target name must be free at the very
// moment of the rename, not merely when we last looked. A path holding a NUL
// names no file and fails with EINVAL.

#include <cstddef>
#include <string>

namespace lumbra::platform {

enum class RenameStatus { Renamed, TargetExists, Failed };

struct RenameResult {
  RenameStatus status;
  int error = 0;  // errno when Failed
};

RenameResult rename_no_replace(const std::string& from, const std::string& to);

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
