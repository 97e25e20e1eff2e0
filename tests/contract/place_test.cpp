#include "contract/place.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lumbra {
namespace {

TEST(ParentDirText, Cases) {
  struct Case {
    std::string path;
    std::string parent;
  };
  const Case cases[] = {
      {"D:\\clips\\A001.MOV", "D:\\clips"},
      {"D:\\clips", "D:\\"},
      {"D:/clips", "D:\\"},
      {"D:\\", "D:\\"},
      {"D:", "D:"},
      {"A001.MOV", ""},
      {"", ""},
      {"/home", "\\"},
      {"\\", "\\"},
      {"/home/li/a.jpg", "/home/li"},
      {"a/b\\c", "a/b"},
      {"é:\\x", "é:\\"},  // two characters, not two bytes
      {"ab:\\x", "ab:"},  // three characters, but the second is no colon
      {"\\\\server\\share", "\\\\server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parent_dir_text(c.path), c.parent);
  }
}

TEST(InferPathPlace, WalksUpAndKeepsTheHighestQualifyingFolder) {
  struct Case {
    std::string path;
    bool stop_at_containers;
    std::optional<std::string> place;
  };
  const Case cases[] = {
      {"D:\\旅行\\2023-10 上里古镇\\DSC_0001.JPG", true, "旅行"},
      {"D:\\素材\\上里古镇\\航拍\\A001.MP4", true, "上里古镇"},
      {"D:\\2023.10.05\\A001.MP4", false, std::nullopt},
      {"D:\\2023年10月\\A001.MP4", false, "2023年10月"},  // the place keeps its digits
      {"D:\\２０２３\\A001.MP4", false, std::nullopt},
      {"D:\\A7\\A001.MP4", false, std::nullopt},
      {"D:\\DCIM\\A001.MP4", false, "DCIM"},
      {"D:\\100CANON\\A001.MP4", false, "100CANON"},
      {"D:\\五²Ⅻ_a\\A001.MP4", false, std::nullopt},  // numerals of every kind are filler
      {"C:\\Users\\Li Lei\\Desktop\\海边\\IMG_1.JPG", false, "Li Lei"},
      {"C:\\Users\\Li Lei\\Desktop\\海边\\IMG_1.JPG", true, "海边"},
      {"D:\\上里  古镇 \\A001.MP4", false, "上里 古镇"},
      {"D:\\\u3000上里 古镇\\A001.MP4", false, "上里 古镇"},
      {"A001.MP4", false, std::nullopt},
      {"D:\\A001.MP4", false, std::nullopt},
      {"D:\\我的素材\\A001.MP4", false, "我的素材"},
      {"D:\\Trip\\BACKUP\\Backup\\Macintosh HD\\A001.MP4", false, "Trip"},
      {"D:\\Trip\\Backup-2023\\A001.MP4", false, "Trip"},  // core "Backup" is generic
      {"/海边/a.jpg", false, "海边"},
      {"/home/li/海边/a.jpg", false, "home"},
      {"海边/a.jpg", false, "海边"},
      {"x:/海边/a.jpg", false, "海边"},
      // "ff" is level 1 and "aa" level 6; "top" is never read.
      {"/top/aa/bb/cc/dd/ee/ff/f.jpg", false, "aa"},
      {"/top/aa/bb/cc/dd/ee/f.jpg", false, "top"},
      {"D:\\一级\\f.jpg", false, std::nullopt},  // 一 has a numeric value, leaving one character
      // Containers stop the walk only when asked to.
      {"/Users/li/OneDrive/海边/f.jpg", true, "海边"},
      {"/Users/li/OneDrive/海边/f.jpg", false, "li"},
      {"D:\\百度网盘\\海边\\f.jpg", true, "海边"},
      {"D:\\海边\\音乐\\f.jpg", true, std::nullopt},  // the container ends the walk first
      {"D:\\海边\\音乐\\f.jpg", false, "海边"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.stop_at_containers ? " (stop)" : ""));
    EXPECT_EQ(infer_path_place(c.path, true, c.stop_at_containers), c.place);
  }
}

TEST(InferPathPlace, OffMeansNoPlace) {
  EXPECT_EQ(infer_path_place("D:\\上里古镇\\A001.MP4", false, false), std::nullopt);
  EXPECT_EQ(infer_path_place("D:\\上里古镇\\A001.MP4", false, true), std::nullopt);
}

TEST(InferPathPlace, IllFormedNamesDoNotCrash) {
  EXPECT_EQ(infer_path_place("D:\\\xFF\xFE\\a.jpg", true, true), "\xFF\xFE");
  EXPECT_EQ(infer_path_place("\xE2\x82:\\a.jpg", true, true), std::nullopt);
}

}  // namespace
}  // namespace lumbra
