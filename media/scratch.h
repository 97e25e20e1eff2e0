#pragma once
// Short-lived folders in the temp folder for the steps where ffmpeg must read
// files: "{prefix}{pid}_{n}", removed as soon as the step ends.

#include <filesystem>
#include <optional>
#include <string_view>

namespace lumbra {

inline constexpr std::string_view PREVIEW_SCRATCH_PREFIX = "lumbra-prev";
inline constexpr std::string_view MONTAGE_SCRATCH_PREFIX = "lumbra_montage_";

std::optional<std::filesystem::path> create_scratch_dir(std::string_view prefix);
void remove_scratch_dir(const std::filesystem::path& dir);

// Removes the folder when it goes out of scope, whatever happened in between.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix) : path_(create_scratch_dir(prefix)) {}
  ~ScratchDir() {
    if (path_) remove_scratch_dir(*path_);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  explicit operator bool() const { return path_.has_value(); }
  const std::filesystem::path& path() const { return *path_; }

 private:
  std::optional<std::filesystem::path> path_;
};

}  // namespace lumbra
