#pragma once
// Folder listing for the media walk: one pass over the folder, names as the
// system gives them, links followed, and an identity to recognise a folder
// reached twice. Only folders and regular files are listed: reading a pipe or a
// device would hang.

#include "platform/paths.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumbra::platform {

// Device and inode; on Windows the volume's serial number and the file index.
struct FolderId {
  std::uint64_t device;
  std::uint64_t inode;
  bool operator==(const FolderId&) const = default;
};

struct FolderEntry {
  NativePath name;
  bool is_folder;       // following links; otherwise a regular file
  bool hidden = false;  // Windows' hidden attribute, following links
};

struct FolderListing {
  FolderId id;
  std::vector<FolderEntry> entries;  // unsorted
};

// None when the folder cannot be opened or listed.
std::optional<FolderListing> list_folder(const NativePath& native_path);

enum class PathKind { Missing, Folder, RegularFile, Other };

// What the path names, following links; Missing also when it cannot be looked at.
PathKind path_kind(const NativePath& native_path);

}  // namespace lumbra::platform
