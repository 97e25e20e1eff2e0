#include "media/scratch.h"

#include "platform/paths.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace lumbra {

std::optional<std::filesystem::path> create_scratch_dir(std::string_view prefix) {
  const std::filesystem::path temp = platform::temp_dir();
  for (int n = 0; n < 64; ++n) {
    const auto dir = temp / fmt::format("{}{}_{}", prefix, ::getpid(), n);
    // Creating a folder that exists fails, so concurrent steps never share one.
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

void remove_scratch_dir(const std::filesystem::path& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace lumbra
