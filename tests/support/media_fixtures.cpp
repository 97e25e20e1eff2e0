/*
 * Builds test pictures and clips by running ffmpeg on lavfi sources, and inspects encoded pictures
 * with ffprobe and ffmpeg through a temporary input file. Every tool call goes through run() or
 * run_tool directly, and a missing tool or failed run becomes a runtime_error, so a test using
 * these helpers fails by exception.
 */
#include "tests/support/media_fixtures.h"

#include "media/tools.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace lumbra::test {

namespace {

std::string tool(ToolKind kind) {
  auto path = search_tool(kind, std::nullopt);
  if (!path) throw std::runtime_error("ffmpeg/ffprobe not installed");
  return *path;
}

// Returns the tool's captured standard output, which still_bytes and grey_pixels take as binary
// data.
std::string run(ToolKind kind, const std::vector<std::string>& args) {
  auto result = run_tool(tool(kind), args);
  if (!result) throw std::runtime_error(result.error());
  return result->out;
}

std::string in_temp_file(const std::string& bytes, TempDir& dir) {
  // Every caller in this file uses the same name, so one TempDir holds a single input file.
  return dir.file("input.bin", bytes);
}

}  // namespace

void ffmpeg(const std::vector<std::string>& args) {
  run(ToolKind::Ffmpeg, args);
}

void run_exiftool(const std::vector<std::string>& args) {
  // exiftool is run from a fixed path, whereas ffmpeg and ffprobe are searched for.
  auto result = run_tool("/usr/bin/exiftool", args);
  if (!result) throw std::runtime_error(result.error());
}

std::string make_clip(const std::string& path, const std::string& source,
                      const std::vector<std::string>& output_args) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The caller's output_args follow these fixed options and the output path comes last, because
  // ffmpeg applies output options to the file named after them. -y overwrites an existing output
  // file.
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-y",       "-f",
                                   "lavfi",        "-i",        source,  "-pix_fmt", "yuv420p"};
  args.insert(args.end(), output_args.begin(), output_args.end());
  args.push_back(path);
  ffmpeg(args);
  return path;
}

std::string make_still(const std::string& path, const std::string& source) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // -frames:v 1 keeps a single frame, and -q:v 3 sets the JPEG quality scale, on which lower
  // numbers mean better quality.
  ffmpeg({"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source, "-frames:v", "1",
          "-q:v", "3", path});
  return path;
}

std::string still_bytes(const std::string& source) {
  // The single frame is encoded as MJPEG to stdout instead of a file, so the JPEG bytes come back
  // as the returned string.
  return run(ToolKind::Ffmpeg, {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", source,
                                "-frames:v", "1", "-f", "image2pipe", "-c:v", "mjpeg", "pipe:1"});
}

ImageSize image_size(const std::string& encoded) {
  TempDir dir;
  const std::string out = run(
      ToolKind::Ffprobe, {"-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=width,height", "-of", "csv=p=0:s=x", in_temp_file(encoded, dir)});
  ImageSize size;
  // With csv=p=0:s=x, ffprobe prints e.g. "800x600", which sscanf splits into width and height.
  // Any other output throws.
  if (std::sscanf(out.c_str(), "%dx%d", &size.width, &size.height) != 2)
    throw std::runtime_error("no picture size in: " + out);
  return size;
}

std::vector<std::uint8_t> grey_pixels(const std::string& encoded, const ImageSize& size) {
  TempDir dir;
  const std::string raw =
      run(ToolKind::Ffmpeg, {"-hide_banner", "-loglevel", "error", "-i", in_temp_file(encoded, dir),
                             "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"});
  // Grey output has one byte per pixel, so a 320x240 picture must decode to exactly 76800 bytes.
  if (raw.size() != static_cast<std::size_t>(size.width) * size.height)
    throw std::runtime_error("unexpected pixel count");
  return {raw.begin(), raw.end()};
}

}  // namespace lumbra::test
