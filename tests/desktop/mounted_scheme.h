#pragma once
// A URI scheme that GIO maps to a local folder, the way the desktop's virtual
// file system maps a phone, a camera or a network share to its mount under a
// local folder. Registered with GIO's own default file system while it lives.

#include <gio/gio.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lumbra::test {

class MountedScheme {
 public:
  MountedScheme(std::string scheme, std::filesystem::path root)
      : scheme_(std::move(scheme)), root_(std::move(root)) {
    if (!g_vfs_register_uri_scheme(g_vfs_get_default(), scheme_.c_str(), lookup, this, nullptr,
                                   nullptr, nullptr, nullptr))
      throw std::runtime_error("cannot register " + scheme_);
  }
  ~MountedScheme() { g_vfs_unregister_uri_scheme(g_vfs_get_default(), scheme_.c_str()); }
  MountedScheme(const MountedScheme&) = delete;
  MountedScheme& operator=(const MountedScheme&) = delete;

  // "scheme://relative", escaped as a file manager would send it.
  std::string uri(std::string_view relative) const {
    gchar* escaped = g_uri_escape_string(std::string(relative).c_str(), "/", FALSE);
    std::string text = scheme_ + "://" + escaped;
    g_free(escaped);
    return text;
  }

 private:
  static GFile* lookup(GVfs*, const char* uri, gpointer data) {
    const auto* self = static_cast<const MountedScheme*>(data);
    const auto prefix = self->scheme_ + "://";
    if (!std::string_view(uri).starts_with(prefix)) return nullptr;  // GIO's own file then
    gchar* relative = g_uri_unescape_string(uri + prefix.size(), nullptr);
    if (relative == nullptr) return nullptr;
    GFile* file = g_file_new_for_path((self->root_ / relative).c_str());
    g_free(relative);
    return file;
  }

  std::string scheme_;
  std::filesystem::path root_;
};

}  // namespace lumbra::test
