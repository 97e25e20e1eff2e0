#pragma once
// Media kinds, the media target filter and path-text helpers shared by scanning,
// the analysis and the result records.

#include "contract/path_text.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace lumbra {

enum class MediaKind { Video, Photo };
enum class MediaTarget { Videos, Photos, Both };

inline constexpr std::array<std::string_view, 11> VIDEO_EXTENSIONS = {
    "mp4", "mov", "m4v", "avi", "mkv", "webm", "wmv", "flv", "ts", "mpg", "mpeg"};
inline constexpr std::array<std::string_view, 38> PHOTO_EXTENSIONS = {
    "cr3", "cr2", "crw", "nef",  "nrw", "arw",  "srf", "sr2",  "raf",  "rw2", "raw",  "orf", "pef",
    "ptx", "srw", "rwl", "x3f",  "3fr", "fff",  "iiq", "dcr",  "kdc",  "mdc", "mrw",  "erf", "mef",
    "mos", "dng", "jpg", "jpeg", "png", "tiff", "tif", "webp", "avif", "bmp", "heic", "heif"};

// A camera's raw file, and the pictures a camera writes beside one (RAW+JPEG).
bool is_camera_raw(std::string_view path);
bool is_pair_picture(std::string_view path);

// One media file to work on: its path as text and its kind.
struct MediaFile {
  std::string path;
  MediaKind kind;
};

MediaTarget parse_media_target(std::string_view text);
std::optional<MediaKind> classify_media(std::string_view path, MediaTarget target);

std::string_view kind_name(MediaKind kind);   // "video" / "photo"
std::string_view kind_label(MediaKind kind);  // "视频" / "照片"

// The last non-empty piece of a path split at its style's separators ("\" is
// part of a Linux name); the whole text when it holds no separator.
std::string_view last_segment(std::string_view path, PathStyle style = NATIVE_PATH_STYLE);

}  // namespace lumbra
