#include "platform/programs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumbra::platform {

namespace {

// PATH read as the shell reads it: an empty entry is the current folder, and
// quotes are part of a name.
TEST(SearchPath, EntriesAsTheShellReadsThem) {
  struct Case {
    std::string value;
    std::vector<std::string> folders;
  };
  const std::vector<Case> cases = {
      {"/usr/bin:/opt/ff mpeg/bin", {"/usr/bin", "/opt/ff mpeg/bin"}},
      {":/usr/bin:", {".", "/usr/bin", "."}},
      {"/a::/b", {"/a", ".", "/b"}},
      {"", {"."}},
      {R"("/opt/x";/y)", {R"("/opt/x";/y)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(search_path_folders(c.value), c.folders) << c.value;
}

}  // namespace

}  // namespace lumbra::platform
