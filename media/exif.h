#pragma once
// The EXIF block of a photo, read straight from the file: when the photo was
// taken and where. JPEG, TIFF-based camera raws and HEIC.

#include "contract/geo.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumbra {

struct ExifInfo {
  std::optional<std::string> taken_text;     // DateTimeOriginal, else DateTimeDigitized
  std::optional<std::string> datetime_text;  // DateTime of the first directory
  std::optional<GeoPoint> gps;               // the GPS directory's point, when usable
};

// Reads the first EXIF_READ_LIMIT bytes of a regular file, without blocking;
// none for a file without an EXIF block.
std::optional<ExifInfo> read_exif(const std::string& path);
// The same over bytes already read (the first MiB of a file); bytes past the
// first EXIF_READ_LIMIT are ignored, as read_exif never reads them.
std::optional<ExifInfo> read_exif_bytes(std::string_view bytes);
inline constexpr std::size_t EXIF_READ_LIMIT = 1048576;

}  // namespace lumbra
