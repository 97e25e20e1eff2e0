#include "contract/path_text.h"

#include "contract/media.h"
#include "contract/unicode.h"

#include <gtest/gtest.h>

namespace lumbra {
namespace {

constexpr PathStyle POSIX = PathStyle::posix;
constexpr PathStyle WINDOWS = PathStyle::windows;

int sign(int v) {
  return (v > 0) - (v < 0);
}

// File-system bytes that are not UTF-8 as a path text carries them: each one
// escaped.
std::string escaped(std::string_view bytes) {
  std::string out;
  for (const char b : bytes)
    unicode::append_utf8(out, PATH_BYTE_ESCAPE_BASE + static_cast<unsigned char>(b));
  return out;
}

TEST(PathText, ComparesComponentByComponent) {
  const struct {
    const char* a;
    const char* b;
    PathStyle style;
    int order;
  } cases[] = {
      {"/a/z.mp4", "/a b/y.mp4", POSIX, -1},  // the name "a" sorts before "a b"
      {"/a/b", "/a/b", POSIX, 0},
      {"/a//b/", "/a/b", POSIX, 0},  // repeated or trailing separators
      {"/a\\b", "/a/b", POSIX, 1},   // "\" is part of a Linux name: "a\b" after "a"
      {"/x\\y.jpg", "/x/y.jpg", POSIX, 1},
      {"/a/./b", "/a/b", POSIX, 0},  // "." inside says nothing
      {"/.", "/", POSIX, 0},
      {"./a", "a", POSIX, -1},  // a leading "." is kept and ranks first
      {"../a", "a", POSIX, -1},
      {"/x", "x", POSIX, -1},                // rooted before relative
      {"/a/B", "/a/b", POSIX, -1},           // case significant, by bytes
      {"/a", "/a/b", POSIX, -1},             // a prefix first
      {"/a/b.mp4", "/a/b/c.mp4", POSIX, 1},  // "b" < "b.mp4"
      {"/dir/é", "/dir/z", POSIX, 1},        // bytes, not code points folded
      {"C:\\a", "c:/a", POSIX, -1},          // one name each, by bytes

      {"D:\\a\\z.mp4", "D:\\a b\\y.mp4", WINDOWS, -1},
      {"/a\\b", "/a/b", WINDOWS, 0},  // both separators alike
      {"D:\\clips\\A001.MOV", "D:/clips//A001.MOV\\", WINDOWS, 0},
      {"D:\\a\\.\\b", "D:\\a\\b", WINDOWS, 0},
      {"c:\\a", "C:\\a", WINDOWS, 0},         // a drive letter in either case
      {"C:\\a\\B", "C:\\a\\b", WINDOWS, -1},  // names keep their case
      {"C:\\z", "D:\\a", WINDOWS, -1},        // the drive first
      {"D:\\a", "\\a", WINDOWS, -1},          // a drive before none
      {"C:\\x", "C:x", WINDOWS, -1},          // rooted before relative to the drive's folder
      {"C:", "C:\\", WINDOWS, 1},
      {"\\\\nas\\footage\\a", "//nas/footage/a", WINDOWS, 0},
      {"\\\\nas\\footage", "\\\\nas\\footage\\", WINDOWS, 0},  // a share is rooted
      {"\\\\nas\\footage\\a", "\\\\nas\\raw\\a", WINDOWS, -1},
      {"\\\\nas\\footage\\a", "\\\\nas\\footage\\a\\b", WINDOWS, -1},
      {"\\\\nas\\footage\\z", "C:\\a", WINDOWS, -1},      // a share before a drive
      {"\\\\?\\C:\\a", "C:\\a", WINDOWS, -1},             // the verbatim form is a path of its own
      {"\\\\?\\C:\\a/b", "\\\\?\\C:\\a\\b", WINDOWS, 1},  // where "/" is part of a name
      {"\\\\?\\c:\\a", "\\\\?\\C:\\a", WINDOWS, 0},
      {"\\\\?\\UNC\\nas\\footage\\a", "\\\\nas\\footage\\a", WINDOWS, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b + (c.style == POSIX ? " (posix)" : " (windows)"));
    EXPECT_EQ(sign(compare_path_text(c.a, c.b, c.style)), c.order);
    EXPECT_EQ(sign(compare_path_text(c.b, c.a, c.style)), -c.order);
    EXPECT_EQ(path_identity(c.a, c.style) == path_identity(c.b, c.style), c.order == 0);
  }
}

TEST(PathText, ParentAndLastSegment) {
  const struct {
    const char* path;
    PathStyle style;
    const char* parent;
    const char* last;
  } cases[] = {
      {"/clips/A001.MOV", POSIX, "/clips", "A001.MOV"},
      {"/clips/", POSIX, "/", "clips"},
      {"/A001.MOV", POSIX, "/", "A001.MOV"},
      {"A001.MOV", POSIX, "", "A001.MOV"},
      {"/", POSIX, "", "/"},
      {"", POSIX, "", ""},
      {"D:\\clips\\A001.MOV", POSIX, "", "D:\\clips\\A001.MOV"},  // one Linux name
      {"/photos/x\\y.jpg", POSIX, "/photos", "x\\y.jpg"},
      {"/photos/x\\", POSIX, "/photos", "x\\"},
      {"/a//b", POSIX, "/a", "b"},

      {"D:\\clips\\A001.MOV", WINDOWS, "D:\\clips", "A001.MOV"},
      {"D:\\clips\\", WINDOWS, "D:\\", "clips"},
      {"D:/clips//A001.MOV", WINDOWS, "D:/clips", "A001.MOV"},
      {"D:\\A001.MOV", WINDOWS, "D:\\", "A001.MOV"},
      {"D:\\", WINDOWS, "", "D:"},
      {"D:A001.MOV", WINDOWS, "D:", "D:A001.MOV"},
      {"/photos/x\\y.jpg", WINDOWS, "/photos/x", "y.jpg"},
      {"\\\\nas\\footage\\trip\\a.mp4", WINDOWS, "\\\\nas\\footage\\trip", "a.mp4"},
      {"\\\\nas\\footage\\a.mp4", WINDOWS, "\\\\nas\\footage\\", "a.mp4"},
      {"\\\\nas\\footage", WINDOWS, "", "footage"},
      {"\\\\?\\D:\\clips\\a/b.mp4", WINDOWS, "\\\\?\\D:\\clips", "b.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.style == POSIX ? " (posix)" : " (windows)"));
    EXPECT_EQ(parent_path_text(c.path, c.style), c.parent);
    EXPECT_EQ(last_segment(c.path, c.style), c.last);
  }
}

TEST(PathText, ReadableTextOfNamesThatAreNotUtf8) {
  const std::string gbk_sunset = escaped("\xBA\xA3\xB1\xDF\xC8\xD5\xC2\xE4");  // 海边日落
  const struct {
    std::string text;
    PathStyle style;
    const char* shown;
  } cases[] = {
      {"/相册/海边日落.jpg", POSIX, "/相册/海边日落.jpg"},
      {"/old/" + gbk_sunset + ".jpg", POSIX, "/old/海边日落.jpg"},
      {"D:\\old\\" + gbk_sunset + ".jpg", WINDOWS, "D:\\old\\海边日落.jpg"},
      {"/" + escaped("\xD5\xD5\xC6\xAC") + "/a\\b.jpg", POSIX, "/照片/a\\b.jpg"},  // "\" kept
      {"/x/caf" + escaped("\xE9") + ".jpg", POSIX, "/x/café.jpg"},  // Latin-1: not GB18030
      {"/x/" + escaped("\x80") + " " + escaped("\xE9") + "t" + escaped("\xE9") + ".jpg", POSIX,
       "/x/€ été.jpg"},                                               // 0x80..0x9F as Windows-1252
      {"/x/日落" + escaped("\xFF") + ".jpg", POSIX, "/x/日落ÿ.jpg"},  // UTF-8 with a stray byte
      {"/x/" + escaped("\xEF\x9E\x80") + ".jpg", POSIX, "/x/\xEF\x9E\x80.jpg"},  // a real U+F780
      // GBK 匼 ends in the byte of "\": one name on Linux, two in the Windows style.
      {"/x/" + escaped("\x85") + "\\.jpg", POSIX, "/x/匼.jpg"},
      {"/x/" + escaped("\x85") + "\\.jpg", WINDOWS, "/x/…\\.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(readable_path_text(c.text, c.style), c.shown);
    EXPECT_EQ(readable_path_text(last_segment(c.text, c.style), c.style),
              last_segment(c.shown, c.style));
    EXPECT_EQ(readable_name_text(last_segment(c.text, c.style)), last_segment(c.shown, c.style));
  }
  EXPECT_EQ(path_text_bytes(gbk_sunset), "\xBA\xA3\xB1\xDF\xC8\xD5\xC2\xE4");
}

TEST(PathText, NamesDifferingOnlyInEscapedBytesStayApart) {
  // GBK 海边日落 / 海边日出: the same first six bytes.
  const std::string a = "/p/" + escaped("\xBA\xA3\xB1\xDF\xC8\xD5\xC2\xE4") + ".jpg";
  const std::string b = "/p/" + escaped("\xBA\xA3\xB1\xDF\xC8\xD5\xB3\xF6") + ".jpg";
  EXPECT_FALSE(same_path_text(a, b));
  EXPECT_NE(path_identity(a), path_identity(b));
  EXPECT_LT(compare_path_text(b, a), 0);  // by the bytes: B3 before C2
  EXPECT_EQ(readable_path_text(b), "/p/海边日出.jpg");
}

TEST(MediaKinds, ClassifyByLowerCasedExtension) {
  const struct {
    const char* path;
    MediaTarget target;
    std::optional<MediaKind> kind;
  } cases[] = {
      {"/c/A.MP4", MediaTarget::Videos, MediaKind::Video},
      {"/c/A.MP4", MediaTarget::Photos, std::nullopt},
      {"/c/b.jpeg", MediaTarget::Both, MediaKind::Photo},
      {"/c/c.CR3", MediaTarget::Photos, MediaKind::Photo},
      {"/c/d.MPEG", MediaTarget::Both, MediaKind::Video},
      {"/c/e.m\xE2\x84\xAAv", MediaTarget::Videos, MediaKind::Video},  // Kelvin sign lowers to k
      {"/c/.mp4", MediaTarget::Videos, std::nullopt},
      {"/c.d/noext", MediaTarget::Both, std::nullopt},
      {"/c/f.mp4.bak", MediaTarget::Both, std::nullopt},
      {"/c/g.", MediaTarget::Both, std::nullopt},
      {"/c/h.mpeg4", MediaTarget::Both, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_media(c.path, c.target), c.kind) << c.path;

  EXPECT_EQ(parse_media_target("photos"), MediaTarget::Photos);
  EXPECT_EQ(parse_media_target("both"), MediaTarget::Both);
  for (const char* t : {"videos", "Videos", "", "Photos", "BOTH"})
    EXPECT_EQ(parse_media_target(t), MediaTarget::Videos) << t;
}

}  // namespace
}  // namespace lumbra
