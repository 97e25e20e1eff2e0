#include "contract/place.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lumbra {
namespace {

TEST(ParentDirText, WindowsPaths) {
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
    EXPECT_EQ(parent_dir_text(c.path, PathStyle::windows), c.parent);
  }
}

TEST(ParentDirText, LinuxPathsSplitAtSlashOnly) {
  struct Case {
    std::string path;
    std::string parent;
  };
  const Case cases[] = {
      {"/home/li/a.jpg", "/home/li"},
      {"/home", "/"},
      {"/", "/"},
      {"a.jpg", ""},
      {"", ""},
      {"a/b\\c", "a"},  // "b\c" is one name
      {"/x\\y.jpg", "/"},
      {"D:\\clips\\A001.MOV", ""},  // one odd name, no drive
      {"//srv//photos//a.jpg", "//srv//photos"},
      {"/srv//photos", "/srv"},
      {"/srv/photos/", "/srv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parent_dir_text(c.path, PathStyle::posix), c.parent);
  }
}

struct WalkCase {
  std::string path;
  bool stop_at_containers;
  std::optional<std::string> place;
};

std::string trace(const WalkCase& c) {
  return c.path + (c.stop_at_containers ? " (stop)" : "");
}

TEST(InferPathPlace, WindowsPathsWalkUpAndKeepTheHighestQualifyingFolder) {
  const WalkCase cases[] = {
      {"D:\\旅行\\2023-10 上里古镇\\DSC_0001.JPG", true, "旅行"},
      {"D:\\素材\\上里古镇\\航拍\\A001.MP4", true, "上里古镇"},
      {"D:\\2023.10.05\\A001.MP4", false, std::nullopt},
      {"D:\\2023年10月\\A001.MP4", false, "2023年10月"},  // the place keeps its digits
      {"D:\\２０２３\\A001.MP4", false, std::nullopt},
      {"D:\\A7\\A001.MP4", false, std::nullopt},
      {"D:\\DCIM\\A001.MP4", false, "DCIM"},
      {"D:\\100CANON\\A001.MP4", false, "100CANON"},
      {"D:\\〇²Ⅻ①_a\\A001.MP4", false, std::nullopt},  // numbers of every kind are filler
      {"C:\\Users\\Li Lei\\Desktop\\海边\\IMG_1.JPG", false, "Li Lei"},
      {"C:\\Users\\Li Lei\\Desktop\\海边\\IMG_1.JPG", true, "海边"},
      {"D:\\上里  古镇 \\A001.MP4", false, "上里 古镇"},
      {"D:\\\u3000上里 古镇\\A001.MP4", false, "上里 古镇"},
      {"A001.MP4", false, std::nullopt},
      {"D:\\A001.MP4", false, std::nullopt},
      {"D:\\我的素材\\A001.MP4", false, "我的素材"},
      {"D:\\Trip\\BACKUP\\Backup\\Macintosh HD\\A001.MP4", false, "Trip"},
      {"D:\\Trip\\Backup-2023\\A001.MP4", false, "Trip"},  // core "Backup" is generic
      {"海边/a.jpg", false, "海边"},
      {"x:/海边/a.jpg", false, "海边"},
      {"D:\\一级\\f.jpg", false, "一级"},  // 一 is a letter, though it has a numeric value
      // Containers stop the walk only when asked to.
      {"D:\\百度网盘\\海边\\f.jpg", true, "海边"},
      {"D:\\海边\\音乐\\f.jpg", true, std::nullopt},  // the container ends the walk first
      {"D:\\海边\\音乐\\f.jpg", false, "海边"},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(trace(c));
    EXPECT_EQ(infer_path_place(c.path, true, c.stop_at_containers, {}, PathStyle::windows),
              c.place);
  }
}

TEST(InferPathPlace, LinuxPathsStopAtTheUsersFoldersAndSystemFolders) {
  const WalkCase cases[] = {
      {"/mnt/a.jpg", false, std::nullopt},
      {"/media/a.jpg", false, std::nullopt},
      {"/run/a.jpg", false, std::nullopt},
      {"/home/a.jpg", false, std::nullopt},
      // Under the home folder: neither the home nor anything above it.
      {"/home/li/照片/三亚/IMG.jpg", false, "三亚"},
      {"/home/li/照片/三亚/IMG.jpg", true, "三亚"},
      {"/home/li/IMG.jpg", false, std::nullopt},
      {"/home/li/IMG.jpg", true, std::nullopt},
      {"/home/li/Pictures/x.jpg", false, std::nullopt},
      {"/home//li//海边/a.jpg", false, "海边"},
      {"/home/zhang/海边/a.jpg", false, "海边"},  // another user's home is no place either
      // CJK numeral ideographs are letters; only numbers are dropped from the core.
      {"/home/li/照片/九江/a.jpg", false, "九江"},
      {"/万州/a.jpg", false, "万州"},
      {"/十渡/a.jpg", false, "十渡"},
      {"/百色/a.jpg", false, "百色"},
      {"/〇²Ⅻ①_a/a.jpg", false, std::nullopt},
      // "\" is part of a name here, not a separator.
      {"/home/li/旅行\\西藏/a.jpg", false, "旅行\\西藏"},
      {"/home/li/\\/a.jpg", false, std::nullopt},
      {"/D:\\素材\\/a.jpg", true, "D:\\素材\\"},
      // "ff" is level 1 and "aa" level 6; "top" is never read.
      {"/top/aa/bb/cc/dd/ee/ff/f.jpg", false, "aa"},
      {"/top/aa/bb/cc/dd/ee/f.jpg", false, "top"},
      {"/海边/a.jpg", false, "海边"},
      {"海边/a.jpg", false, "海边"},
      {"/Users/li/OneDrive/海边/f.jpg", true, "海边"},
      {"/Users/li/OneDrive/海边/f.jpg", false, "li"},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(trace(c));
    EXPECT_EQ(infer_path_place(c.path, true, c.stop_at_containers, "/home/li", PathStyle::posix),
              c.place);
  }
}

TEST(InferPathPlace, LinuxHomeFolderIsWhereverHomeSays) {
  struct Case {
    std::string home;
    std::string path;
    std::optional<std::string> place;
  };
  const Case cases[] = {
      {"/var/home/li", "/var/home/li/海边/a.jpg", "海边"},
      {"/var/home/li", "/var/home/li/a.jpg", std::nullopt},
      {"", "/var/home/li/海边/a.jpg", "var"},  // unknown home: only the words apply
      {"/data/users/li/", "/data/users/li/三亚/a.jpg", "三亚"},
      {"/root", "/root/三亚/a.jpg", "三亚"},
      {"/root", "/root/a.jpg", std::nullopt},
      {"/", "/三亚/a.jpg", "三亚"},
      {"root", "/root/a.jpg", "root"},  // a relative home is no home
      // The login's folder for mounted drives is found by the home's name.
      {"/home/li", "/media/li/Iceland/海边/a.jpg", "海边"},
      {"/var/home/li", "/media/li/Iceland/海边/a.jpg", "海边"},
      {"/home/zhang", "/media/Iceland/海边/a.jpg", "海边"},  // mounted without a login folder
      // Without a home, /media/li reads as the drive's own mount point.
      {"", "/media/li/Iceland/a.jpg", "Iceland"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home + " | " + c.path);
    EXPECT_EQ(infer_path_place(c.path, true, false, c.home, PathStyle::posix), c.place);
  }
}

// A drive's mount point is its root: the walk ends there, and its label (the
// card's or the drive's name) is never the place, as D:\ gives none.
TEST(InferPathPlace, LinuxMountPointsEndTheWalkLikeADriveRoot) {
  const WalkCase cases[] = {
      {"/run/media/li/SDCARD/旅行/A001.MP4", false, "旅行"},
      {"/run/media/li/SDCARD/A001.MP4", false, std::nullopt},
      {"/run/media/zhang/Iceland/clip.mp4", false, std::nullopt},
      {"/mnt/data/旅行/2023-10 上里古镇/DSC_0001.JPG", false, "旅行"},
      {"/mnt/data/旅行/2023-10 上里古镇/DSC_0001.JPG", true, "旅行"},
      {"/mnt/data/A001.MP4", false, std::nullopt},
      {"/media/li/EOS_DIGITAL/DCIM/100CANON/IMG_0001.JPG", false, "DCIM"},
      {"/media/li/EOS_DIGITAL/DCIM/100CANON/IMG_0001.JPG", true, "DCIM"},
      {"/media/li/EOS_DIGITAL/A001.MP4", false, std::nullopt},
      {"/media/li/3531-6238/DCIM/100MSDCF/DSC00001.JPG", false, "DCIM"},  // unlabelled card
      {"/media/EOS_DIGITAL/海边/a.jpg", false, "海边"},
      {"/media/EOS_DIGITAL/a.jpg", false, std::nullopt},
      // The system folders count only where they sit at the root: deeper down
      // they are names like any other.
      {"/home/li/Run/a.jpg", false, "Run"},
      {"/home/li/Run/a.jpg", true, "Run"},
      {"/mnt/data/Media/a.jpg", true, "Media"},
      {"/mnt/data/home/a.jpg", false, "home"},
      {"/media/li/EOS_DIGITAL/mnt/a.jpg", false, "mnt"},
      {"/海边/Media/a.jpg", true, "海边"},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(trace(c));
    EXPECT_EQ(infer_path_place(c.path, true, c.stop_at_containers, "/home/li", PathStyle::posix),
              c.place);
  }
}

TEST(InferPathPlace, LinuxDesktopUserFoldersAreGeneric) {
  const WalkCase cases[] = {
      {"/home/li/Videos/海边/a.mp4", false, "海边"},
      {"/home/li/videos/a.mp4", false, std::nullopt},
      {"/home/li/Music/海边/a.jpg", false, "海边"},
      {"/home/li/Public/a.jpg", false, std::nullopt},
      {"/home/li/Templates/a.jpg", false, std::nullopt},
      {"/home/li/视频/海边/a.mp4", false, "海边"},
      {"/home/li/音乐/a.jpg", false, std::nullopt},
      {"/home/li/公共/a.jpg", false, std::nullopt},
      {"/home/li/模板/a.jpg", false, std::nullopt},
      {"/home/li/Videos/海边/a.mp4", true, "海边"},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(trace(c));
    EXPECT_EQ(infer_path_place(c.path, true, c.stop_at_containers, "/home/li", PathStyle::posix),
              c.place);
  }
  // The Windows walk keeps its own word lists.
  EXPECT_EQ(infer_path_place("D:\\Templates\\a.jpg", true, false, {}, PathStyle::windows),
            "Templates");
}

TEST(InferPathPlace, OffMeansNoPlace) {
  EXPECT_EQ(infer_path_place("D:\\上里古镇\\A001.MP4", false, false), std::nullopt);
  EXPECT_EQ(infer_path_place("D:\\上里古镇\\A001.MP4", false, true), std::nullopt);
  EXPECT_EQ(infer_path_place("/home/li/上里古镇/A001.MP4", false, true, "/home/li"), std::nullopt);
}

TEST(InferPathPlace, IllFormedNamesDoNotCrash) {
  EXPECT_EQ(infer_path_place("D:\\\xFF\xFE\\a.jpg", true, true, {}, PathStyle::windows),
            "\xFF\xFE");
  EXPECT_EQ(infer_path_place("\xE2\x82:\\a.jpg", true, true, {}, PathStyle::windows), std::nullopt);
  EXPECT_EQ(infer_path_place("/\xFF\xFE/a.jpg", true, true, "/\xFF", PathStyle::posix), "\xFF\xFE");
  EXPECT_EQ(infer_path_place("/media/\xFF/\xE2\x82x/\xE2\x82y/a.jpg", true, true, "/\xFF",
                             PathStyle::posix),
            "\xE2\x82y");
}

}  // namespace
}  // namespace lumbra
