// What a file drag's URI list becomes: local paths for everything GIO can
// place on disk, and readable names for the rest.

#include "platform/gtk/local_paths.h"
#include "tests/desktop/mounted_scheme.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace lumbra {
namespace {

std::string file_uri(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string text = uri;
  g_free(uri);
  return text;
}

TEST(LocalPaths, MountedLocationsArriveAsPathsAndTheRestByName) {
  test::TempDir home;
  const auto clip = home.file("素材/a clip #1.mp4");
  // A phone as the virtual file system shows it: its own URI, a local mount.
  test::MountedScheme phone("lumbra-test-phone", home.dir("phone"));
  const auto on_phone = home.file("phone/DCIM/古镇 01.jpg");

  struct Case {
    std::string uri;
    std::string path;        // the local path, or empty
    std::string unreadable;  // else how the page names it
  };
  const Case cases[] = {
      {file_uri(clip), clip, ""},
      {phone.uri("DCIM/古镇 01.jpg"), on_phone, ""},
      // Not mounted as a folder (here: no virtual file system at all).
      {"mtp://Canon_EOS_R6/DCIM/%E5%8F%A4%E9%95%87%2001.JPG", "",
       "mtp://Canon_EOS_R6/DCIM/古镇 01.JPG"},
      {"smb://nas/%E7%85%A7%E7%89%87/", "", "smb://nas/照片/"},
      {"https://example.com/a.jpg", "", "https://example.com/a.jpg"},
      // Escapes that are not text stay escaped.
      {"sftp://host/%FF%FE.jpg", "", "sftp://host/%FF%FE.jpg"},
  };
  std::vector<std::string> uris;
  std::vector<std::string> paths;
  std::vector<std::string> unreadable;
  for (const auto& c : cases) {
    uris.push_back(c.uri);
    (c.path.empty() ? unreadable : paths).push_back(c.path.empty() ? c.unreadable : c.path);
  }
  const auto got = gtk::local_paths_of(uris);
  EXPECT_EQ(got.paths, paths);
  EXPECT_EQ(got.unreadable, unreadable);
}

}  // namespace
}  // namespace lumbra
