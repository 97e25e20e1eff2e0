/*
 * Creates a new owner-only folder in the temp folder, named from the prefix, the process id and a
 * counter, and deletes such a folder with all it holds.
 */
#include "media/scratch.h"

#include "platform/fs.h"

#include <fmt/format.h>

#include <unistd.h>

namespace lumbra {

std::optional<std::filesystem::path> create_scratch_dir(std::string_view prefix) {
  const std::filesystem::path temp = platform::temp_dir();
  // Sixty-four counters are tried; only a taken name moves on, and any other failure ends the
  // search at once.
  for (int n = 0; n < 64; ++n) {
    const auto dir = temp / fmt::format("{}{}_{}", prefix, ::getpid(), n);
    // Creating a folder that exists fails, so concurrent steps never share one.
    switch (platform::make_new_private_folder(dir)) {
      case platform::NewFolder::Made:
        return dir;
      case platform::NewFolder::NameTaken:
        continue;
      case platform::NewFolder::Failed:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

void remove_scratch_dir(const std::filesystem::path& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace lumbra
