#include "contract/path_text.h"

#include "contract/media.h"
#include "platform/paths.h"

#include <gtest/gtest.h>

namespace lumbra {
namespace {

int sign(int v) {
  return (v > 0) - (v < 0);
}

TEST(PathText, ComparesComponentByComponent) {
  const struct {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"/a/z.mp4", "/a b/y.mp4", -1},  // the name "a" sorts before "a b"
      {"/a/b", "/a/b", 0},
      {"/a//b/", "/a/b", 0},     // repeated or trailing separators
      {"/a\\b", "/a/b", 1},      // "\" is part of a Linux name: "a\b" after "a"
      {"/x\\y.jpg", "/x/y.jpg", 1},
      {"/a/./b", "/a/b", 0},    // "." inside says nothing
      {"/.", "/", 0},
      {"./a", "a", -1},  // a leading "." is kept and ranks first
      {"../a", "a", -1},
      {"/x", "x", -1},                // rooted before relative
      {"/a/B", "/a/b", -1},           // case significant, by bytes
      {"/a", "/a/b", -1},             // a prefix first
      {"/a/b.mp4", "/a/b/c.mp4", 1},  // "b" < "b.mp4"
      {"/dir/é", "/dir/z", 1},        // bytes, not code points folded
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(compare_path_text(c.a, c.b)), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(compare_path_text(c.b, c.a)), -c.order) << c.b << " vs " << c.a;
    EXPECT_EQ(path_identity(c.a) == path_identity(c.b), c.order == 0) << c.a << " vs " << c.b;
  }
}

TEST(PathText, ParentAndLastSegment) {
  const struct {
    const char* path;
    const char* parent;
    const char* last;
  } cases[] = {
      {"/clips/A001.MOV", "/clips", "A001.MOV"},
      {"/clips/", "/", "clips"},
      {"/A001.MOV", "/", "A001.MOV"},
      {"A001.MOV", "", "A001.MOV"},
      {"/", "", "/"},
      {"", "", ""},
      {"D:\\clips\\A001.MOV", "", "D:\\clips\\A001.MOV"},  // one Linux name
      {"/photos/x\\y.jpg", "/photos", "x\\y.jpg"},
      {"/photos/x\\", "/photos", "x\\"},
      {"/a//b", "/a", "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parent_path_text(c.path), c.parent) << c.path;
    EXPECT_EQ(last_segment(c.path), c.last) << c.path;
  }
}

TEST(PathText, ReadableTextOfNamesThatAreNotUtf8) {
  const struct {
    const char* native;
    const char* shown;
  } cases[] = {
      {"/相册/海边日落.jpg", "/相册/海边日落.jpg"},
      {"/old/\xBA\xA3\xB1\xDF\xC8\xD5\xC2\xE4.jpg", "/old/海边日落.jpg"},  // GBK
      {"/\xD5\xD5\xC6\xAC/a\\b.jpg", "/照片/a\\b.jpg"},  // a GBK folder; "\" kept
      {"/x/caf\xE9.jpg", "/x/café.jpg"},                    // Latin-1: not GB18030
      {"/x/\x80 \xE9t\xE9.jpg", "/x/€ été.jpg"},           // 0x80..0x9F as Windows-1252
      {"/x/日落\xFF.jpg", "/x/日落ÿ.jpg"},                  // UTF-8 with a stray byte
      {"/x/\xEF\x9E\x80.jpg", "/x/\xEF\x9E\x80.jpg"},  // a real U+F780 stays itself
  };
  for (const auto& c : cases) {
    const std::string text = platform::path_to_text(c.native);
    EXPECT_EQ(readable_path_text(text), c.shown) << c.native;
    EXPECT_EQ(readable_path_text(last_segment(text)), last_segment(c.shown)) << c.native;
  }
}

TEST(PathText, NamesDifferingOnlyInEscapedBytesStayApart) {
  // GBK 海边日落 / 海边日出: the same first six bytes.
  const std::string a = platform::path_to_text("/p/\xBA\xA3\xB1\xDF\xC8\xD5\xC2\xE4.jpg");
  const std::string b = platform::path_to_text("/p/\xBA\xA3\xB1\xDF\xC8\xD5\xB3\xF6.jpg");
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
