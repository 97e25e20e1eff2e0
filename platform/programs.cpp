/*
 * Linux answers for finding programs: a bare name is already its file name, PATH splits on colons,
 * and a runnable program is an executable regular file.
 */
#include "platform/programs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace lumbra::platform {

std::string program_file_name(std::string_view name) {
  return std::string(name);
}

std::vector<std::string> search_path_folders(std::string_view value) {
  std::vector<std::string> folders;
  for (;;) {
    const std::size_t colon = value.find(':');
    std::string entry(value.substr(0, colon));
    // An empty entry stands for the current folder, so "a::b" gives a, ".", b, and an empty value
    // gives just ".".
    if (entry.empty()) entry = ".";
    folders.push_back(std::move(entry));
    if (colon == std::string_view::npos) break;
    value.remove_prefix(colon + 1);
  }
  return folders;
}

std::optional<std::string> environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

bool runnable_program(const std::string& path) {
  // stat follows links, so a link to an executable counts.
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace lumbra::platform
