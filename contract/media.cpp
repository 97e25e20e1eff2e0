#include "contract/media.h"

#include "contract/text.h"

#include <algorithm>

namespace lumbra {

MediaTarget parse_media_target(std::string_view text) {
  if (text == "photos") return MediaTarget::Photos;
  if (text == "both") return MediaTarget::Both;
  return MediaTarget::Videos;
}

namespace {

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view ext) {
  return std::find(list.begin(), list.end(), ext) != list.end();
}

}  // namespace

std::optional<MediaKind> classify_media(std::string_view path, MediaTarget target) {
  const std::string ext = extension_lower(path);
  if (ext.empty()) return std::nullopt;
  const bool video = listed(VIDEO_EXTENSIONS, ext);
  const bool photo = listed(PHOTO_EXTENSIONS, ext);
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

std::string_view kind_name(MediaKind kind) { return kind == MediaKind::Video ? "video" : "photo"; }

std::string_view kind_label(MediaKind kind) { return kind == MediaKind::Video ? "视频" : "照片"; }

std::string_view last_segment(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0) {
    while (end > 0 && (path[end - 1] == '/' || path[end - 1] == '\\')) --end;
    if (end == 0) break;
    std::size_t start = end;
    while (start > 0 && path[start - 1] != '/' && path[start - 1] != '\\') --start;
    return path.substr(start, end - start);
  }
  return path;  // nothing but separators, or empty
}

}  // namespace lumbra
