/*
 * Makes a uniquely named folder with mkdtemp and removes it recursively on destruction, creating
 * files and subfolders under it on demand. EnvVar sets or unsets one environment variable and,
 * when it leaves scope, restores the earlier value or the variable's absence.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace lumbra::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lumbra-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so afterwards pattern holds the created folder's path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Errors go into ec instead of throwing, so destruction never throws even when part of the tree
  // cannot be changed or removed.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view relative, std::string_view content) const {
  const auto p = path_ / std::filesystem::path(std::string(relative));
  std::filesystem::create_directories(p.parent_path());
  // The temporary ofstream closes at the end of the statement, so the file is complete when the
  // path is returned. An existing file is truncated.
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

void TempDir::write(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string TempDir::dir(std::string_view relative) const {
  const auto p = path_ / std::filesystem::path(std::string(relative));
  std::filesystem::create_directories(p);
  return p.string();
}

EnvVar::EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is saved before the change. A variable that was absent stays nullopt and is
  // unset again by the destructor.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

EnvVar::~EnvVar() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace lumbra::test
