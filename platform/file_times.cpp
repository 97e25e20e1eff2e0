#include "platform/file_times.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace lumbra::platform {

std::optional<std::chrono::system_clock::time_point> birth_time(const NativePath& path) {
  struct statx info {};
  // No AT_SYMLINK_NOFOLLOW: a link stands for the file it names.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &info) != 0) return std::nullopt;
  // Older file systems (and some network ones) simply leave the field out.
  if ((info.stx_mask & STATX_BTIME) == 0) return std::nullopt;
  using namespace std::chrono;
  const auto since_epoch = seconds(info.stx_btime.tv_sec) + nanoseconds(info.stx_btime.tv_nsec);
  return system_clock::time_point(duration_cast<system_clock::duration>(since_epoch));
}

}  // namespace lumbra::platform
