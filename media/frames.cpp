/*
 * Samples still frames at even points of a video's running time and tiles them into one JPEG with
 * ffmpeg. montage_layout picks the grid and tile sizes from the frame count. montage_filter turns
 * that layout into scale and overlay steps over a black canvas, which is input 0. build_montage
 * writes each frame from sample_video_frames to a scratch folder, passes them as inputs 1 to k,
 * and reads the picture from ffmpeg's standard output.
 */
#include "media/frames.h"

#include "media/photo.h"
#include "media/scratch.h"
#include "platform/fs.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>

namespace lumbra {

namespace {

// Rounded to the nearest even size of at least 2, as video filters want.
std::uint32_t even_size(double value) {
  auto size = static_cast<std::uint32_t>(std::round(value));
  // Values under 3 become 2, then the low bit is cleared, so 5 gives 4 and 522.6 rounds to 523 and
  // gives 522.
  if (size < 3) size = 2;
  return size & ~1u;
}

}  // namespace

MontageLayout montage_layout(std::uint32_t frames) {
  MontageLayout l;
  // One frame gets one column, two to four get two, more get three; rows round up. For example, 5
  // frames give 3 x 2 cells of 153600 pixels each, tiles of 522 x 294, and a 1590 x 606 canvas.
  l.columns = frames <= 1 ? 1 : frames <= 4 ? 2 : 3;
  l.rows = std::max<std::uint32_t>(1, (frames + l.columns - 1) / l.columns);
  // The cells share the area of one 1280 x 720 picture, each keeping 16:9.
  constexpr double aspect = 16.0 / 9.0;
  const double cell_area = static_cast<double>(MONTAGE_PIXEL_BUDGET) / (l.columns * l.rows);
  l.tile_width = even_size(std::sqrt(cell_area * aspect));
  l.tile_height = even_size(l.tile_width / aspect);
  l.canvas_width = l.columns * (l.tile_width + MONTAGE_GAP) + MONTAGE_GAP;
  l.canvas_height = l.rows * (l.tile_height + MONTAGE_GAP) + MONTAGE_GAP;
  return l;
}

std::string montage_filter(const MontageLayout& l, std::uint32_t frames) {
  std::vector<std::string> parts;
  for (std::uint32_t i = 0; i < frames; ++i)
    parts.push_back(fmt::format("[{}:v]scale={}:{}:force_original_aspect_ratio=decrease[s{}]",
                                i + 1, l.tile_width, l.tile_height, i));
  // Each frame is centred in its cell, whatever its own shape.
  for (std::uint32_t i = 0; i < frames; ++i) {
    // The cell's top-left corner; the overlay adds half a tile and subtracts half the scaled frame
    // to centre it.
    const std::uint32_t x0 = (i % l.columns) * (l.tile_width + MONTAGE_GAP) + MONTAGE_GAP;
    const std::uint32_t y0 = (i / l.columns) * (l.tile_height + MONTAGE_GAP) + MONTAGE_GAP;
    // Each overlay draws on the previous one's output, so the last label, [o{k-1}], holds the
    // whole montage.
    const std::string prev = i == 0 ? "[0:v]" : fmt::format("[o{}]", i - 1);
    parts.push_back(fmt::format("{}[s{}]overlay=x={}+{}-overlay_w/2:y={}+{}-overlay_h/2[o{}]", prev,
                                i, x0, l.tile_width / 2, y0, l.tile_height / 2, i));
  }
  return fmt::format("{}", fmt::join(parts, ";"));
}

Expected<std::vector<std::string>> sample_video_frames(const std::string& ffmpeg,
                                                       const std::string& video, double duration,
                                                       std::uint32_t count) {
  // Six frames at most, and at least one.
  count = std::clamp<std::uint32_t>(count, 1, 6);
  if (refuse_special_file(video)) return Failure{FRAMES_ERROR};
  std::vector<std::string> frames;
  for (std::uint32_t i = 1; i <= count; ++i) {
    // n frames cut the clip into n + 1 equal parts; the very start and end are skipped.
    const double at = duration * i / (count + 1);
    auto run =
        ffmpeg_still(ffmpeg, {"-ss", fmt::format("{:.3f}", at), "-i", file_argument(video)}, 640);
    // A failed or empty grab is dropped, and the rest keep their time order.
    if (run && !run->out.empty()) frames.push_back(std::move(run->out));
  }
  if (frames.empty()) return Failure{FRAMES_ERROR};
  return frames;
}

std::optional<Montage> build_montage(const std::string& ffmpeg,
                                     const std::vector<std::string>& frames) {
  const auto k = static_cast<std::uint32_t>(frames.size());
  // A single frame is not worth tiling.
  if (k < 2) return std::nullopt;
  const MontageLayout layout = montage_layout(k);
  ScratchDir scratch(MONTAGE_SCRATCH_PREFIX);
  if (!scratch) return std::nullopt;

  std::vector<std::string> args = {
      "-hide_banner",
      "-loglevel",
      "error",
      "-f",
      "lavfi",
      "-i",
      fmt::format("color=c=black:s={}x{}", layout.canvas_width, layout.canvas_height)};
  for (std::uint32_t i = 0; i < k; ++i) {
    const auto file = scratch.path() / fmt::format("{}.jpg", i);
    // Any truthy result from the write gives no montage.
    if (platform::write_file_atomic(file, frames[i])) return std::nullopt;
    const auto input = picture_input(platform::os_path(file.native()));
    args.insert(args.end(), input.begin(), input.end());
  }
  args.insert(args.end(),
              {"-filter_complex", montage_filter(layout, k), "-map", fmt::format("[o{}]", k - 1),
               "-frames:v", "1", "-q:v", "2", "-f", "image2pipe", "-c:v", "mjpeg", "pipe:1"});
  auto run = run_tool(ffmpeg, args);
  if (!run || run->out.empty()) return std::nullopt;
  return Montage{std::move(run->out), layout.columns, layout.rows, k};
}

}  // namespace lumbra
