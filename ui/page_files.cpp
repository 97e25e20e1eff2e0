/*
 * Finds embedded page files by URL path and gives each one a content type chosen by its file
 * suffix.
 */
#include "ui/page_files.h"

#include <utility>

namespace lumbra {

namespace page_data {
extern const std::pair<std::string_view, std::string_view> FILES[];
}

namespace {

std::string_view content_type_of(std::string_view path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  // Only ".jpg" is recognised here, so "photo.jpeg" is served as application/octet-stream.
  if (path.ends_with(".jpg")) return "image/jpeg";
  return "application/octet-stream";
}

}  // namespace

std::optional<PageFile> find_page_file(std::string_view url_path) {
  if (url_path == "/") url_path = "/index.html";
  // FILES ends with an entry whose name is empty. The scan is linear, and the first exact match
  // wins.
  for (const auto* f = page_data::FILES; !f->first.empty(); ++f)
    if (f->first == url_path) return PageFile{f->second, content_type_of(url_path)};
  return std::nullopt;
}

}  // namespace lumbra
