/*
 * Sorts files into media kinds by extension. Both extension lists are packed at build time into
 * sorted integer tables, and classify_media and is_camera_raw test an extension against them by
 * binary search. parse_media_target turns option text into the filter, the two name functions give
 * a kind's text, and last_segment takes the final name of a path.
 */
#include "contract/media.h"

#include "contract/text.h"

#include <algorithm>
#include <cstdint>

namespace lumbra {

// Any other text, including empty, selects videos.
MediaTarget parse_media_target(std::string_view text) {
  if (text == "photos") return MediaTarget::Photos;
  if (text == "both") return MediaTarget::Both;
  return MediaTarget::Videos;
}

namespace {

// Every listed extension has at most four bytes, so each packs into one
// integer; the lists become sorted integer tables searched in a few steps.
constexpr std::uint32_t pack(std::string_view ext) {
  // Bytes go in high to low, e.g. "mp4" becomes 0x6D7034, and "ts" becomes 0x7473.
  std::uint32_t key = 0;
  for (char c : ext) key = key << 8 | static_cast<unsigned char>(c);
  return key;
}

template <std::size_t N>
constexpr std::array<std::uint32_t, N> packed_table(const std::array<std::string_view, N>& list) {
  std::array<std::uint32_t, N> keys{};
  for (std::size_t i = 0; i < N; ++i) {
    // A throw during constant evaluation makes the constexpr table initialisers below fail to
    // compile.
    if (list[i].size() > 4) throw "extension longer than four bytes";  // fails the build
    keys[i] = pack(list[i]);
  }
  // listed relies on this order for binary_search.
  std::sort(keys.begin(), keys.end());
  return keys;
}

constexpr auto VIDEO_KEYS = packed_table(VIDEO_EXTENSIONS);
constexpr auto PHOTO_KEYS = packed_table(PHOTO_EXTENSIONS);

template <std::size_t N>
bool listed(const std::array<std::uint32_t, N>& keys, std::string_view ext) {
  // Without the size check, "xjpeg" would shift its first byte out and pack equal to "jpeg".
  return ext.size() <= 4 && std::binary_search(keys.begin(), keys.end(), pack(ext));
}

}  // namespace

bool is_pair_picture(std::string_view path) {
  const std::string ext = extension_lower(path);
  return ext == "jpg" || ext == "jpeg" || ext == "heic" || ext == "heif";
}

bool is_camera_raw(std::string_view path) {
  // The photo formats that are not a finished picture. DNG is a raw too.
  constexpr std::array<std::string_view, 10> FINISHED = {
      "jpg", "jpeg", "png", "tiff", "tif", "webp", "avif", "bmp", "heic", "heif"};
  const std::string ext = extension_lower(path);
  // A raw is a listed photo extension outside the finished formats: "cr3" and "dng" pass, "png"
  // fails, and "mp4" fails because it is not a photo extension.
  if (ext.empty() || !listed(PHOTO_KEYS, ext)) return false;
  return std::find(FINISHED.begin(), FINISHED.end(), ext) == FINISHED.end();
}

std::optional<MediaKind> classify_media(std::string_view path, MediaTarget target) {
  const std::string ext = extension_lower(path);
  if (ext.empty()) return std::nullopt;
  const bool video = listed(VIDEO_KEYS, ext);
  const bool photo = listed(PHOTO_KEYS, ext);
  switch (target) {
    case MediaTarget::Videos:
      if (video) return MediaKind::Video;
      break;
    case MediaTarget::Photos:
      if (photo) return MediaKind::Photo;
      break;
    case MediaTarget::Both:
      if (video) return MediaKind::Video;
      if (photo) return MediaKind::Photo;
      break;
  }
  return std::nullopt;
}

std::string_view kind_name(MediaKind kind) {
  return kind == MediaKind::Video ? "video" : "photo";
}

std::string_view kind_label(MediaKind kind) {
  return kind == MediaKind::Video ? "视频" : "照片";
}

std::string_view last_segment(std::string_view path, PathStyle style) {
  // Trailing separators are dropped first, so "a/b/" gives "b".
  std::size_t end = path.size();
  while (end > 0 && is_path_separator(path[end - 1], style)) --end;
  if (end == 0) return path;  // nothing but separators, or empty
  std::size_t start = end;
  while (start > 0 && !is_path_separator(path[start - 1], style)) --start;
  return path.substr(start, end - start);
}

}  // namespace lumbra
