/*
 * Decodes one photo into JPEG bytes fitted to a square box, using ffmpeg for every route. HEIF
 * files are turned into a PPM image in a scratch directory first, then fitted. Other files first
 * try the camera's embedded preview, written to a scratch file. If that route fails in any way,
 * they fall back to decoding the file itself.
 */
#include "media/photo.h"

#include "media/embedded.h"
#include "media/heif.h"
#include "media/scratch.h"
#include "platform/fs.h"

#include <fmt/format.h>

namespace lumbra {

namespace {

const std::string DECODE_ERROR = "无法解码这张照片（格式不支持、文件损坏或缺少读取权限）：";

// The camera's own preview, decoded and fitted through a scratch file. Any
// trouble on this route is silent: the caller decodes the file directly.
std::optional<std::string> decode_preview(const std::string& ffmpeg, const std::string& path,
                                          unsigned box) {
  auto preview = extract_embedded_preview(path);
  if (!preview) return std::nullopt;
  ScratchDir scratch(PREVIEW_SCRATCH_PREFIX);
  if (!scratch) return std::nullopt;
  const auto file = scratch.path() / "preview.jpg";
  // A truthy result from write_file_atomic means the write failed. Like every other failure here,
  // it leaves the caller to decode the original file.
  if (platform::write_file_atomic(file, preview->jpeg)) return std::nullopt;
  auto run = ffmpeg_still(ffmpeg, picture_input(platform::os_path(file.native())), box);
  if (!run || run->out.empty()) return std::nullopt;
  return std::move(run->out);
}

// libheif decodes; the picture then takes the same fitting step as any other.
Expected<std::string> decode_heif(const std::string& ffmpeg, const std::string& path,
                                  unsigned box) {
  // Unlike the preview route, every failure on this route ends the photo's analysis with its own
  // text.
  auto ppm = heif_to_ppm(path);
  if (!ppm) return Failure{DECODE_ERROR + ppm.error()};
  ScratchDir scratch(PREVIEW_SCRATCH_PREFIX);
  if (!scratch) return Failure{"无法创建临时目录"};
  const auto file = scratch.path() / "heif.ppm";
  if (platform::write_file_atomic(file, ppm.value())) return Failure{"无法写入临时文件"};
  auto run = ffmpeg_still(ffmpeg, picture_input(platform::os_path(file.native())), box);
  if (!run) return Failure{DECODE_ERROR + run.error()};
  if (run->out.empty()) return Failure{"解码结果为空"};
  return std::move(run->out);
}

}  // namespace

ToolRun ffmpeg_still(const std::string& ffmpeg, const std::vector<std::string>& input,
                     unsigned box) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error"};
  args.insert(args.end(), input.begin(), input.end());
  // For a box of 1280, a 4000x3000 picture becomes 1280x960 and an 800x600 picture stays 800x600.
  // One frame is written to stdout as an MJPEG-encoded JPEG, and any audio is dropped.
  args.insert(
      args.end(),
      {"-vf",
       fmt::format("scale='min(iw,{0})':'min(ih,{0})':force_original_aspect_ratio=decrease", box),
       "-frames:v", "1", "-an", "-f", "image2pipe", "-c:v", "mjpeg", "-q:v", "3", "pipe:1"});
  return run_tool(ffmpeg, args);
}

Expected<std::string> decode_photo(const std::string& path, unsigned box) {
  const auto ffmpeg = require_ffmpeg();
  if (!ffmpeg) return Failure{ffmpeg.error()};
  if (auto refused = refuse_special_file(path)) return Failure{*refused};

  // HEIF is checked before the preview route, so these files never try an embedded preview.
  if (is_heif_file(path)) return decode_heif(ffmpeg.value(), path, box);
  if (auto preview = decode_preview(ffmpeg.value(), path, box)) return std::move(*preview);

  // Reached only when no usable preview exists, so the full file is decoded.
  auto run = ffmpeg_still(ffmpeg.value(), picture_input(path), box);
  if (!run) return Failure{DECODE_ERROR + run.error()};
  if (run->out.empty()) return Failure{"解码结果为空"};
  return std::move(run->out);
}

}  // namespace lumbra
