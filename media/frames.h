#pragma once
// Frames spread over a video's running time, and the montage that shows them
// to the model as one picture.

#include "contract/expected.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumbra {

inline constexpr std::uint32_t MONTAGE_GAP = 6;
inline constexpr std::uint32_t MONTAGE_PIXEL_BUDGET = 921600;  // 1280 x 720
inline constexpr const char* FRAMES_ERROR = "无法抽取帧（编码不支持或缺少读取权限）";

struct MontageLayout {
  std::uint32_t columns = 1;
  std::uint32_t rows = 1;
  std::uint32_t tile_width = 0;
  std::uint32_t tile_height = 0;
  std::uint32_t canvas_width = 0;
  std::uint32_t canvas_height = 0;
};
MontageLayout montage_layout(std::uint32_t frames);

// The ffmpeg filter graph that tiles `frames` inputs (1…k) onto input 0.
std::string montage_filter(const MontageLayout& layout, std::uint32_t frames);

struct Montage {
  std::string jpeg;
  std::uint32_t columns = 1;
  std::uint32_t rows = 1;
  std::uint32_t frames = 0;
};

// Frames in time order (failed ones skipped), or FRAMES_ERROR.
Expected<std::vector<std::string>> sample_video_frames(const std::string& ffmpeg,
                                                       const std::string& video, double duration,
                                                       std::uint32_t count);

std::optional<Montage> build_montage(const std::string& ffmpeg,
                                     const std::vector<std::string>& frames);

}  // namespace lumbra
