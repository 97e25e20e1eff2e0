#pragma once
// Folder listing for the media walk: one pass over the folder, names as bytes,
// links followed, and an identity to recognise a folder reached twice. Only
// folders and regular files are listed: reading a pipe or a device would hang.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumbra::platform {

struct FolderId {
  dev_t device;
  ino_t inode;
  bool operator==(const FolderId&) const = default;
};

struct FolderEntry {
  std::string name;  // raw bytes
  bool is_folder;    // following links; otherwise a regular file
};

struct FolderListing {
  FolderId id;
  std::vector<FolderEntry> entries;  // unsorted
};

// None when the folder cannot be opened or listed.
std::optional<FolderListing> list_folder(const std::string& native_path);

enum class PathKind { Missing, Folder, RegularFile, Other };

// What the path names, following links; Missing also when it cannot be looked at.
PathKind path_kind(const std::string& native_path);

}  // namespace lumbra::platform
