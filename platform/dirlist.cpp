#include "platform/dirlist.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace lumbra::platform {

std::optional<FolderListing> list_folder(const std::string& native_path) {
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
    bool folder = e->d_type == DT_DIR;
    // Links and file systems that do not report types need a look at the target.
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat target {};
      folder = ::fstatat(fd, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
    }
    listing.entries.push_back(FolderEntry{std::string(name), folder});
  }
  ::closedir(dir);  // closes fd too
  return listing;
}

bool is_folder(const std::string& native_path) {
  struct stat st {};
  return ::stat(native_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace lumbra::platform
