#include "media/photo.h"

#include "media/embedded.h"
#include "media/scratch.h"
#include "platform/fs.h"

#include <fmt/format.h>

namespace lumbra {

namespace {

// The camera's own preview, decoded and fitted through a scratch file. Any
// trouble on this route is silent: the caller decodes the file directly.
std::optional<std::string> decode_preview(const std::string& ffmpeg, const std::string& path) {
  auto preview = extract_embedded_preview(path);
  if (!preview) return std::nullopt;
  ScratchDir scratch(PREVIEW_SCRATCH_PREFIX);
  if (!scratch) return std::nullopt;
  const auto file = scratch.path() / "preview.jpg";
  if (platform::write_file_atomic(file, preview->jpeg)) return std::nullopt;
  auto run = ffmpeg_still(ffmpeg, file.string(), 1280);
  if (!run || run->out.empty()) return std::nullopt;
  return std::move(run->out);
}

}  // namespace

ToolRun ffmpeg_still(const std::string& ffmpeg, const std::string& input, unsigned box,
                     const std::vector<std::string>& before_input) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error"};
  args.insert(args.end(), before_input.begin(), before_input.end());
  args.insert(
      args.end(),
      {"-i", input, "-vf",
       fmt::format("scale='min(iw,{0})':'min(ih,{0})':force_original_aspect_ratio=decrease", box),
       "-frames:v", "1", "-an", "-f", "image2pipe", "-c:v", "mjpeg", "-q:v", "3", "pipe:1"});
  return run_tool(ffmpeg, args);
}

Expected<std::string> decode_photo(const std::string& path) {
  const auto ffmpeg = require_ffmpeg();
  if (!ffmpeg) return Failure{ffmpeg.error()};

  if (auto preview = decode_preview(ffmpeg.value(), path)) return std::move(*preview);

  auto run = ffmpeg_still(ffmpeg.value(), path, 1280);
  if (!run)
    return Failure{"无法解码这张照片（格式不支持、文件损坏或缺少读取权限）：" + run.error()};
  if (run->out.empty()) return Failure{"解码结果为空"};
  return std::move(run->out);
}

}  // namespace lumbra
