#pragma once
// The JPEG preview that camera RAW files carry inside their TIFF structure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumbra {

struct PreviewCandidate {
  std::uint64_t offset = 0;  // first strip, from the start of the file
  std::uint64_t length = 0;  // sum of the strip byte counts
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct EmbeddedPreview {
  std::string jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The widest JPEG-compressed directory of a TIFF container, from its header
// buffer (the first 4 MiB of the file). None for anything else.
std::optional<PreviewCandidate> find_preview_candidate(std::string_view header);

std::optional<EmbeddedPreview> extract_embedded_preview(const std::string& path);

// A baseline or progressive JPEG (not a lossless one, which raw strips often are).
bool is_standard_jpeg(std::string_view bytes);

}  // namespace lumbra
