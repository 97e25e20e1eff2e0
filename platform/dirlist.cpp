#include "platform/dirlist.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace lumbra::platform {

std::optional<FolderListing> list_folder(const NativePath& native_path) {
  const int fd = ::open(native_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  FolderListing listing{};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::closedir(dir);
    return std::nullopt;
  }
  listing.id = FolderId{st.st_dev, st.st_ino};
  while (const dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    bool folder;
    if (e->d_type == DT_DIR || e->d_type == DT_REG) {
      folder = e->d_type == DT_DIR;
    } else if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      // Links and file systems that do not report types need a look at the
      // target; a link that leads nowhere is no file to work on.
      struct stat target {};
      if (::fstatat(fd, name, &target, 0) != 0) continue;
      if (!S_ISDIR(target.st_mode) && !S_ISREG(target.st_mode)) continue;
      folder = S_ISDIR(target.st_mode);
    } else {
      continue;  // pipes, sockets, devices
    }
    listing.entries.push_back(FolderEntry{std::string(name), folder, false});
  }
  ::closedir(dir);  // closes fd too
  return listing;
}

PathKind path_kind(const NativePath& native_path) {
  struct stat st {};
  if (native_path.find('\0') != std::string::npos || ::stat(native_path.c_str(), &st) != 0)
    return PathKind::Missing;
  if (S_ISDIR(st.st_mode)) return PathKind::Folder;
  return S_ISREG(st.st_mode) ? PathKind::RegularFile : PathKind::Other;
}

}  // namespace lumbra::platform
