/*
 * Reads a file's creation time through an attributes-only handle and converts the FILETIME count
 * into a system_clock time point.
 */
#include "platform/file_times.h"

#include "platform/win/handle.h"

namespace lumbra::platform {

std::optional<std::chrono::system_clock::time_point> birth_time(const NativePath& path) {
  const auto info = win::file_information(win::open_for_attributes(path));
  if (!info) return std::nullopt;
  const FILETIME created = info->ftCreationTime;
  const std::uint64_t ticks = std::uint64_t{created.dwHighDateTime} << 32 | created.dwLowDateTime;
  // Some file systems keep no creation time and give zero.
  if (ticks == 0) return std::nullopt;
  // 100-nanosecond ticks since 1601-01-01, 11644473600 seconds before 1970.
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  // Example: a tick count of 116444736000000000 equals exactly 11644473600 seconds, so it maps to
  // the 1970 epoch.
  const auto since_1970 =
      Ticks(static_cast<std::int64_t>(ticks)) - std::chrono::seconds(11'644'473'600);
  // duration_cast truncates toward zero wherever the clock's resolution is coarser than 100
  // nanoseconds.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_1970));
}

}  // namespace lumbra::platform
