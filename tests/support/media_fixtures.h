#pragma once
// Test media made on the spot with the real ffmpeg: clips, stills, and ways to
// look at what came back (size, grey levels).

#include <cstdint>
#include <string>
#include <vector>

namespace lumbra::test {

// Runs ffmpeg (found like the program finds it) with `args`; fails the test on error.
void ffmpeg(const std::vector<std::string>& args);

// A clip from a lavfi source, e.g. "testsrc=s=320x240:d=10:r=10". Extra output
// arguments (metadata, codec) go before the output path.
std::string make_clip(const std::string& path, const std::string& source,
                      const std::vector<std::string>& output_args = {});

// One JPEG picture from a lavfi source, e.g. "testsrc=s=800x600".
std::string make_still(const std::string& path, const std::string& source);
std::string still_bytes(const std::string& source);

// Runs exiftool with `args`; throws on failure.
void run_exiftool(const std::vector<std::string>& args);

struct ImageSize {
  int width = 0;
  int height = 0;
  bool operator==(const ImageSize&) const = default;
};
// The size of an encoded picture, as ffprobe reads it.
ImageSize image_size(const std::string& encoded);

// The picture decoded to 8-bit grey levels, row by row.
std::vector<std::uint8_t> grey_pixels(const std::string& encoded, const ImageSize& size);

}  // namespace lumbra::test
