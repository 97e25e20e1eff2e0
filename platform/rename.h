#pragma once
// Renames that never replace a file: the target name must be free at the very
// moment of the rename, not merely when we last looked.

#include <string>

namespace lumbra::platform {

enum class RenameStatus { Renamed, TargetExists, Failed };

struct RenameResult {
  RenameStatus status;
  int error = 0;  // errno when Failed
};

RenameResult rename_no_replace(const std::string& from, const std::string& to);

// Whether anything is found at `path`, links followed.
bool exists(const std::string& path);

// Removes a file; errors are the caller's to ignore.
bool remove_file(const std::string& path);

}  // namespace lumbra::platform
