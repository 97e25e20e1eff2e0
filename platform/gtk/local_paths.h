#pragma once
// The local paths behind the URIs a file drag hands over. Files on phones,
// cameras and network places have one when the desktop's virtual file system
// shows them under a local folder, the same path GTK's file dialog gives.

#include <string>
#include <vector>

namespace lumbra::gtk {

struct LocalPaths {
  std::vector<std::string> paths;       // as text, in the order given
  std::vector<std::string> unreadable;  // the rest, written as the user knows them
};

// May ask the virtual file system's service where a location is mounted.
LocalPaths local_paths_of(const std::vector<std::string>& uris);

}  // namespace lumbra::gtk
