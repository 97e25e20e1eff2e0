#include "app/scan.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include "platform/paths.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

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

TEST(Scan, OnlyRegularFilesAndLinksToThemAreListed) {
  TempDir t;
  const std::string target = t.file("store/clip.mp4");
  t.dir("view");
  fs::create_symlink(target, t.path() / "view" / "linked.mp4");
  fs::create_symlink(t.path() / "nowhere", t.path() / "view" / "broken.mp4");
  // Reading a pipe blocks until someone writes: it must never reach the analysis.
  const std::string pipe = t.str() + "/view/pipe.mp4";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  fs::create_symlink(pipe, t.path() / "view" / "to-pipe.mp4");
  const std::string socket_path = t.str() + "/view/sock.mp4";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(sock);

  EXPECT_EQ(names_of(scan_media({t.str() + "/view"}, MediaTarget::Videos), t.str()),
            std::vector<std::string>{"view/linked.mp4"});
  // Named one by one: the pipe and its link are dropped, a missing file is kept.
  EXPECT_EQ(names_of(scan_media({pipe, t.str() + "/view/to-pipe.mp4", t.str() + "/view/gone.mp4",
                                 t.str() + "/view/linked.mp4"},
                                MediaTarget::Videos),
                     t.str()),
            (std::vector<std::string>{"view/gone.mp4", "view/linked.mp4"}));
}

TEST(Scan, BackslashIsPartOfALinuxName) {
  TempDir t;
  t.file("x\\y.jpg");
  t.dir("x");  // a folder named like the part before "\"
  t.file("x/z.jpg");
  const Json entries = scan({t.str()}, "photos");
  ASSERT_EQ(entries.size(), 2u);
  // "x" < "x\y.jpg": the folder's files first.
  EXPECT_EQ(entries[0]["path"], t.str() + "/x/z.jpg");
  EXPECT_EQ(entries[1]["path"], t.str() + "/x\\y.jpg");
  EXPECT_EQ(entries[1]["fileName"], "x\\y.jpg");
  EXPECT_EQ(entries[1]["dir"], t.str());
  // Given directly, it is still one name in its folder.
  const Json given = scan({t.str() + "/x\\y.jpg"}, "photos");
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(given[0]["fileName"], "x\\y.jpg");
  // The extension follows the last dot of the whole name, "\" or not.
  t.file("clips/take\\.MOV");
  t.file("clips/A\\B.mp4\\notes");
  EXPECT_EQ(names_of(scan_media({t.str() + "/clips"}, MediaTarget::Videos), t.str()),
            std::vector<std::string>{"clips/take\\.MOV"});
}

TEST(Scan, NamesThatAreNotUtf8AreListedReadablyAndKeepTheirBytes) {
  TempDir t;
  // GBK 海边日落 and 海边日出 (the same first six bytes), Latin-1 "café", and a
  // GBK folder 照片; beside them the UTF-8 spelling of one of the GBK names.
  const std::string sunset = "\xBA\xA3\xB1\xDF\xC8\xD5\xC2\xE4.jpg";
  const std::string sunrise = "\xBA\xA3\xB1\xDF\xC8\xD5\xB3\xF6.jpg";
  const std::string photos = "\xD5\xD5\xC6\xAC";
  for (const std::string& name :
       {sunset, sunrise, std::string("caf\xE9.jpg"), photos + "/a.jpg", std::string("海边日落.jpg")})
    t.file(name, name);
  const Json entries = scan({t.str()}, "photos");
  ASSERT_EQ(entries.size(), 5u);

  std::map<std::string, std::string> shown;  // native bytes -> fileName
  std::set<std::string> paths;
  for (const auto& e : entries) {
    const std::string path = e["path"].get<std::string>();
    // The record survives JSON and leads back to the very file.
    const auto reread = read_json(dump_compact(e), true);
    ASSERT_TRUE(reread) << path;
    const auto native = platform::text_to_path((*reread.value)["path"].get<std::string>());
    std::ifstream in(native, std::ios::binary);
    const std::string content(std::istreambuf_iterator<char>(in), {});
    shown[content] = e["fileName"].get<std::string>();
    paths.insert(path);
    if (content == photos + "/a.jpg") {
      EXPECT_EQ(e["dir"], t.str() + "/照片");
    }
  }
  EXPECT_EQ(paths.size(), 5u);
  EXPECT_EQ(shown[sunset], "海边日落.jpg");
  EXPECT_EQ(shown[sunrise], "海边日出.jpg");
  EXPECT_EQ(shown["caf\xE9.jpg"], "café.jpg");
  EXPECT_EQ(shown[photos + "/a.jpg"], "a.jpg");
  EXPECT_EQ(shown["海边日落.jpg"], "海边日落.jpg");
  // Sorted by the texts, as a second scan of the records' own paths agrees.
  std::vector<std::string> given;
  for (const auto& e : entries) given.push_back(e["path"].get<std::string>());
  std::reverse(given.begin(), given.end());
  const Json again = scan(given, "photos");
  EXPECT_EQ(dump_compact(again), dump_compact(entries));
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
