// The media layer on Windows, under Wine: real files in the Wine prefix's
// temporary folder, the Windows ffmpeg.exe and ffprobe.exe, libheif, and the
// system's time zone functions. CMake runs this program in New York's zone
// (Wine takes its zone from $TZ).
#include "media/exif.h"
#include "media/frames.h"
#include "media/heif.h"
#include "media/metadata.h"
#include "media/photo.h"
#include "media/tools.h"
#include "platform/paths.h"
#include "tests/platform/win/temp_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <string>

namespace lumbra {

void PrintTo(const CaptureTime& t, std::ostream* os) {
  *os << date::format("%F %T", t.local) << " offset " << t.utc_offset.count() << "s";
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Folder;

CaptureTime wall(int y, unsigned m, unsigned d, int h, int mi, int s, std::chrono::minutes offset,
                 std::chrono::microseconds fraction = {}) {
  return {date::local_days{date::year{y} / m / d} + std::chrono::hours{h} +
              std::chrono::minutes{mi} + std::chrono::seconds{s} + fraction,
          offset};
}

// A file kept in the repository, copied under a name that is not ASCII into
// the test's folder; its path as the media layer takes it.
std::string fixture(const Folder& folder, const char* relative, const wchar_t* name) {
  const fs::path copy = folder.path() / name;
  fs::copy_file(fs::path(LUMBRA_FIXTURES_DIR) / relative, copy);
  return platform::os_path(copy.native());
}

std::string ffmpeg() {
  const auto path = locate_tool(ToolKind::Ffmpeg);
  return path ? *path : std::string();
}

class WindowsMedia : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    DYNAMIC_TIME_ZONE_INFORMATION zone{};
    ::GetDynamicTimeZoneInformation(&zone);
    ASSERT_EQ(std::wstring(zone.TimeZoneKeyName), L"Eastern Standard Time")
        << "the test expects Wine to take New York's zone from TZ";
  }
  Folder folder;
};

TEST_F(WindowsMedia, LocalTimeFollowsTheSystemZone) {
  struct Case {
    const char* text;
    std::optional<CaptureTime> expected;
  };
  const std::vector<Case> cases = {
      {"2023-07-01T12:00:00Z", wall(2023, 7, 1, 8, 0, 0, -240min)},
      {"2023-01-01T12:00:00Z", wall(2023, 1, 1, 7, 0, 0, -300min)},
      {"2023-11-05T06:30:00.25Z", wall(2023, 11, 5, 1, 30, 0, -300min, 250ms)},
      {"2023-05-01 10:20:30", wall(2023, 5, 1, 10, 20, 30, -240min)},
      // The clock skipped this half hour.
      {"2023-03-12 02:30:00", std::nullopt},
      {"2023-03-12 03:30:00", wall(2023, 3, 12, 3, 30, 0, -240min)},
      // The clock passed this one twice: the first pass.
      {"2023-11-05 01:30:00", wall(2023, 11, 5, 1, 30, 0, -240min)},
      {"2023-11-05 02:30:00", wall(2023, 11, 5, 2, 30, 0, -300min)},
      // Before 2007 summer time began in April.
      {"2005-03-20 12:00:00", wall(2005, 3, 20, 12, 0, 0, -300min)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_date_text(c.text), c.expected) << c.text;
  // $TZ names no zone to Windows: dates are read in the machine's zone.
  EXPECT_EQ(parse_exif_date_text("2021:07:04 18:30:00", zone_for_tz("Asia/Shanghai")),
            wall(2021, 7, 4, 18, 30, 0, -240min));
}

TEST_F(WindowsMedia, JpegExifDate) {
  const std::string photo = fixture(folder, "camera-samples/Canon.jpg", L"佳能 照片.jpg");
  const auto exif = read_exif(photo);
  ASSERT_TRUE(exif);
  EXPECT_EQ(exif->taken_text, "2003:12:04 06:46:52");
  EXPECT_EQ(photo_capture_time(photo), wall(2003, 12, 4, 6, 46, 52, -300min));
}

TEST_F(WindowsMedia, VideoThroughFfprobe) {
  const std::string video = fixture(folder, "made-here/clip.mp4", L"视频 clip.mp4");
  const auto duration = video_duration(video);
  ASSERT_TRUE(duration) << duration.error();
  EXPECT_NEAR(duration.value(), 4.0, 0.01);
  // 2023-05-01T02:20:30Z, in New York's summer time.
  EXPECT_EQ(video_capture_time(video), wall(2023, 4, 30, 22, 20, 30, -240min));

  const auto frames = sample_video_frames(ffmpeg(), video, duration.value(), 3);
  ASSERT_TRUE(frames) << frames.error();
  ASSERT_EQ(frames->size(), 3u);
  for (const auto& frame : frames.value()) EXPECT_EQ(frame.substr(0, 2), "\xFF\xD8");
  const auto montage = build_montage(ffmpeg(), frames.value());
  ASSERT_TRUE(montage);
  EXPECT_EQ(montage->frames, 3u);
  EXPECT_EQ(montage->jpeg.substr(0, 2), "\xFF\xD8");
  // The scratch folders are gone again.
  for (const auto& entry : fs::directory_iterator(platform::temp_dir()))
    EXPECT_EQ(entry.path().filename().wstring().rfind(L"lumbra_montage_", 0), std::wstring::npos);
}

TEST_F(WindowsMedia, FilesTheToolsCannotRead) {
  const std::string broken = platform::os_path(folder.file(L"坏.mp4"));
  EXPECT_EQ(video_duration(broken).error(), std::string(DURATION_ERROR));
  EXPECT_EQ(video_time_from_probe(probe_media(broken)), std::nullopt);
  EXPECT_EQ(sample_video_frames(ffmpeg(), broken, 4.0, 2).error(), std::string(FRAMES_ERROR));
  const auto decoded = decode_photo(broken, 64);
  ASSERT_FALSE(decoded);
  EXPECT_NE(decoded.error().find("ffmpeg.exe 退出码"), std::string::npos) << decoded.error();
}

TEST_F(WindowsMedia, HeicDecodedWithLibheif) {
  const std::string photo = fixture(folder, "made-here/halves.heic", L"苹果 照片.heic");
  ASSERT_TRUE(is_heif_file(photo));
  const auto ppm = heif_to_ppm(photo);
  ASSERT_TRUE(ppm) << ppm.error();
  const std::string header = "P6\n64 48\n255\n";
  ASSERT_EQ(ppm->substr(0, header.size()), header);
  ASSERT_EQ(ppm->size(), header.size() + 64 * 48 * 3);
  const auto pixel = [&](int x, int y) {
    return static_cast<unsigned char>(ppm.value()[header.size() + (y * 64 + x) * 3]);
  };
  EXPECT_LT(pixel(8, 24), 70);
  EXPECT_GT(pixel(56, 24), 180);

  // Through ffmpeg.exe to a JPEG the size asked for.
  const auto jpeg = decode_photo(photo, 32);
  ASSERT_TRUE(jpeg) << jpeg.error();
  EXPECT_EQ(jpeg->substr(0, 2), "\xFF\xD8");

  // Its Exif block comes out of the container.
  EXPECT_EQ(photo_capture_time(photo), wall(2021, 7, 4, 18, 30, 0, -240min));
}

TEST_F(WindowsMedia, CreationTimeOfAFileMadeNow) {
  const std::string made = platform::os_path(folder.file(L"新.jpg"));
  const auto created = file_creation_time(made);
  ASSERT_TRUE(created);
  const auto instant = created->local.time_since_epoch() - created->utc_offset;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  EXPECT_LT(std::chrono::abs(now - instant), 60s);
}

}  // namespace

}  // namespace lumbra
