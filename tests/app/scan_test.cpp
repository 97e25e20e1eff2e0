#include "app/scan.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace lumbra {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::vector<std::string> names_of(const std::vector<MediaFile>& items, const std::string& root) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.path.substr(root.size() + 1));
  return out;
}

TEST(Scan, PhotosTargetKeepsPhotosOfAnyCase) {
  TempDir t;
  t.file("A.MP4");
  t.file("b.jpg");
  t.file("c.CR3");
  const Json entries = scan({t.str()}, "photos");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(dump_compact(entries[0]), dump_compact(Json{{"path", t.str() + "/b.jpg"},
                                                        {"fileName", "b.jpg"},
                                                        {"dir", t.str()},
                                                        {"kind", "photo"},
                                                        {"kindLabel", "照片"}}));
  EXPECT_EQ(entries[1]["fileName"], "c.CR3");
  EXPECT_EQ(entries[1]["kind"], "photo");
}

TEST(Scan, TargetTextsSelectKinds) {
  TempDir t;
  t.file("v.mov");
  t.file("p.png");
  const struct {
    const char* target;
    std::vector<std::string> expected;
  } cases[] = {{"videos", {"v.mov"}},
               {"Videos", {"v.mov"}},
               {"", {"v.mov"}},
               {"photos", {"p.png"}},
               {"both", {"p.png", "v.mov"}}};
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& e : scan({t.str()}, c.target)) got.push_back(e["fileName"]);
    EXPECT_EQ(got, c.expected) << "target \"" << c.target << "\"";
  }
}

TEST(Scan, ExtensionsAreReadFromTheLastDotOfTheName) {
  TempDir t;
  t.file(".mp4");
  t.file("clip.MP4.bak");
  t.file("clip.tar.MOV");
  t.file("noext");
  t.file("trailing.");
  t.file("dotted.dir/inside");  // a dot in a folder name is not an extension
  EXPECT_EQ(names_of(scan_media({t.str()}, MediaTarget::Both), t.str()),
            std::vector<std::string>{"clip.tar.MOV"});
}

TEST(Scan, EachFileOnceWhateverTheSpelling) {
  TempDir t;
  const std::string clip = t.file("sub/clip.mp4");
  const std::string doubled = t.str() + "//sub///clip.mp4";
  const auto items = scan_media({clip, t.str(), clip, doubled}, MediaTarget::Videos);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].path, clip);  // the first spelling seen is the one kept
}

TEST(Scan, DotNamesAreSkippedInsideFoldersButNotWhenGiven) {
  TempDir t;
  t.file("seen.mp4");
  t.file(".hidden.mp4");
  t.file(".cache/deep/below.mp4");
  const std::string given_hidden_file = t.file(".given.mp4");
  EXPECT_EQ(names_of(scan_media({t.str()}, MediaTarget::Videos), t.str()),
            std::vector<std::string>{"seen.mp4"});
  EXPECT_EQ(names_of(scan_media({t.str() + "/.cache"}, MediaTarget::Videos), t.str()),
            std::vector<std::string>{".cache/deep/below.mp4"});
  EXPECT_EQ(scan_media({given_hidden_file}, MediaTarget::Videos).size(), 1u);
}

TEST(Scan, SortedByPathComponentsNotByGivenOrder) {
  TempDir t;
  t.file("b/1.mp4");
  t.file("a b/y.mp4");
  t.file("a/z.mp4");
  t.file("a/Z.mp4");
  const auto items =
      scan_media({t.str() + "/b", t.str() + "/a b", t.str() + "/a"}, MediaTarget::Videos);
  EXPECT_EQ(names_of(items, t.str()),
            (std::vector<std::string>{"a/Z.mp4", "a/z.mp4", "a b/y.mp4", "b/1.mp4"}));
}

TEST(Scan, MissingPathsAndEmptyInput) {
  TempDir t;
  EXPECT_TRUE(scan({}, "both").empty());
  // A named file is kept without looking at the disk; a missing folder adds nothing.
  const std::string ghost = t.str() + "/gone/clip.mkv";
  const auto items = scan_media({ghost, t.str() + "/no-such-folder"}, MediaTarget::Videos);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].path, ghost);
}

TEST(Scan, FolderLinksAreFollowedOnceEvenInACycle) {
  TempDir t;
  t.file("real/clip.mp4");
  fs::create_directory_symlink(t.path() / "real", t.path() / "alias");
  fs::create_directory_symlink(t.path(), t.path() / "real" / "loop");
  const auto items = scan_media({t.str()}, MediaTarget::Videos);
  // "alias" sorts first and is walked first; "real" is the same folder and is not walked again.
  EXPECT_EQ(names_of(items, t.str()), std::vector<std::string>{"alias/clip.mp4"});
}

TEST(Scan, LinkedFilesAreTakenAndBrokenLinksKeptAsFiles) {
  TempDir t;
  const std::string target = t.file("store/clip.mp4");
  t.dir("view");
  fs::create_symlink(target, t.path() / "view" / "linked.mp4");
  fs::create_symlink(t.path() / "nowhere", t.path() / "view" / "broken.mp4");
  EXPECT_EQ(names_of(scan_media({t.str() + "/view"}, MediaTarget::Videos), t.str()),
            (std::vector<std::string>{"view/broken.mp4", "view/linked.mp4"}));
}

TEST(Scan, IllFormedNameBytesBecomeReplacementCharacters) {
  TempDir t;
  t.file("bad\xFF.mp4");
  const auto items = scan_media({t.str()}, MediaTarget::Videos);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].path, t.str() + "/bad\xEF\xBF\xBD.mp4");
}

TEST(Scan, ATrailingSeparatorOnAGivenFolderIsNotDoubled) {
  TempDir t;
  t.file("c.mp4");
  const auto items = scan_media({t.str() + "/"}, MediaTarget::Videos);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].path, t.str() + "/c.mp4");
}

}  // namespace
}  // namespace lumbra
