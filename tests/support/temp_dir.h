#pragma once
// A fresh folder under the system temp folder, removed with everything in it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumbra::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Creates a file (and its folders) below the root; returns its full path.
  std::string file(std::string_view relative, std::string_view content = "x") const;
  std::string dir(std::string_view relative) const;
  // Writes a file at an absolute path.
  static void write(const std::string& path, std::string_view content);

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(std::string name, std::optional<std::string> value);
  ~EnvVar();
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace lumbra::test
