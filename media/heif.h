#pragma once
// HEIC, HEIF and AVIF photos (every iPhone photo), read with libheif: the
// system's ffmpeg cannot open these containers.

#include "contract/expected.h"

#include <optional>
#include <string>
#include <string_view>

namespace lumbra {

// Whether a file's first bytes (12 or more) are a HEIF container's.
bool is_heif(std::string_view head);
// The same for a file on disk; false for anything that is not a regular file.
bool is_heif_file(const std::string& path);

// The primary picture, turned as the file says, as a binary 8-bit RGB PPM.
Expected<std::string> heif_to_ppm(const std::string& path);

// The file's Exif block from its TIFF header on, as JPEG and TIFF files hold
// it; none when there is none.
std::optional<std::string> heif_exif(const std::string& path);

}  // namespace lumbra
