#include "platform/gtk/local_paths.h"

#include "platform/paths.h"

#include <gio/gio.h>

namespace lumbra::gtk {

namespace {

// The location as the user would write it: a folder named in Chinese reads as
// such rather than as %-escapes, where the text allows.
std::string readable_name(GFile* file, const std::string& uri) {
  gchar* parse_name = g_file_get_parse_name(file);
  std::string name = parse_name != nullptr ? parse_name : uri;
  g_free(parse_name);
  if (name != uri) return name;  // the file system gave a name of its own
  if (gchar* plain = g_uri_unescape_string(uri.c_str(), nullptr); plain != nullptr) {
    if (g_utf8_validate(plain, -1, nullptr)) name = plain;
    g_free(plain);
  }
  return name;
}

}  // namespace

LocalPaths local_paths_of(const std::vector<std::string>& uris) {
  LocalPaths out;
  for (const auto& uri : uris) {
    // GIO rather than a file:// parse: with the virtual file system running,
    // mtp://, gphoto2://, smb:// and the like map to their local mount.
    GFile* file = g_file_new_for_uri(uri.c_str());
    if (gchar* path = g_file_get_path(file); path != nullptr) {
      out.paths.push_back(platform::path_to_text(path));
      g_free(path);
    } else {
      out.unreadable.push_back(readable_name(file, uri));
    }
    g_object_unref(file);
  }
  return out;
}

}  // namespace lumbra::gtk
