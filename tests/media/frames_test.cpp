/*
 * Checks how frames are sampled from a video and tiled into one picture. montage_layout picks a
 * grid and canvas size for a frame count. montage_filter turns that layout into an ffmpeg overlay
 * graph. sample_video_frames seeks a clip at evenly spaced times and returns JPEG frames.
 * build_montage tiles such frames on black through a scratch folder. The video tests build their
 * clips with ffmpeg and read pixel levels back, so brightness stands for time and for position
 * within the picture.
 */
#include "media/frames.h"

#include "media/tools.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace lumbra {
namespace {

using test::ImageSize;
using test::TempDir;

std::string ffmpeg_path() {
  // The search result is dereferenced unchecked, so these tests need ffmpeg to be found on the
  // machine.
  return *search_tool(ToolKind::Ffmpeg, std::nullopt);
}

TEST(MontageLayout, TheThreeGridsThatOccur) {
  // Every canvas leaves a 6 px gap around and between its tiles. For 2 frames, 2 × 904 + 3 × 6 =
  // 1826 wide and 508 + 2 × 6 = 520 high. For a 3 × 2 grid, 3 × 522 + 4 × 6 = 1590 wide.
  const struct {
    std::uint32_t frames, columns, rows, tile_w, tile_h, canvas_w, canvas_h;
  } cases[] = {{2, 2, 1, 904, 508, 1826, 520},
               {3, 2, 2, 640, 360, 1298, 738},
               {4, 2, 2, 640, 360, 1298, 738},
               {5, 3, 2, 522, 294, 1590, 606},
               {6, 3, 2, 522, 294, 1590, 606}};
  for (const auto& c : cases) {
    const MontageLayout l = montage_layout(c.frames);
    EXPECT_EQ(
        std::tie(l.columns, l.rows, l.tile_width, l.tile_height, l.canvas_width, l.canvas_height),
        std::tie(c.columns, c.rows, c.tile_w, c.tile_h, c.canvas_w, c.canvas_h))
        << c.frames << " frames";
  }
}

TEST(MontageLayout, FilterGraphForThreeFrames) {
  // Input 0 is the black canvas and inputs 1 to n are the frames. Each frame is scaled to fit its
  // tile while keeping its aspect. The overlays are then chained so that each one centres a frame
  // in its cell: the second column starts at 6 + 640 + 6 = 652 and the second row at 6 + 360 + 6 =
  // 372.
  EXPECT_EQ(montage_filter(montage_layout(3), 3),
            "[1:v]scale=640:360:force_original_aspect_ratio=decrease[s0];"
            "[2:v]scale=640:360:force_original_aspect_ratio=decrease[s1];"
            "[3:v]scale=640:360:force_original_aspect_ratio=decrease[s2];"
            "[0:v][s0]overlay=x=6+320-overlay_w/2:y=6+180-overlay_h/2[o0];"
            "[o0][s1]overlay=x=652+320-overlay_w/2:y=6+180-overlay_h/2[o1];"
            "[o1][s2]overlay=x=6+320-overlay_w/2:y=372+180-overlay_h/2[o2]");
}

// A clip whose brightness tells the time: grey level 25 per second.
std::string timed_clip(const TempDir& t) {
  // At 25 frames per second, -g 25 puts a keyframe at each whole second, and geq sets luma to 25 ×
  // T, so the frame at 2 s has level 50.
  return test::make_clip(t.str() + "/timed.mp4",
                         "color=c=black:s=96x64:d=10:r=25,geq=lum='25*T':cb=128:cr=128",
                         {"-g", "25"});
}

// The clip's level at `seconds`, as full-range grey (video levels start at 16).
int grey_at(double seconds) {
  // Maps a limited-range luma onto 0 to 255. At 2 s, (50 − 16) × 255 / 219 ≈ 39.6, which is
  // truncated to 39.
  return static_cast<int>((25 * seconds - 16) * 255 / 219);
}

int mean_grey(const std::string& jpeg) {
  const ImageSize size = test::image_size(jpeg);
  const auto pixels = test::grey_pixels(jpeg, size);
  long sum = 0;
  for (auto p : pixels) sum += p;
  // Integer mean of the decoded grey pixels, truncated toward zero.
  return static_cast<int>(sum / static_cast<long>(pixels.size()));
}

TEST(VideoFrames, EvenlySpacedSeeksInTimeOrder) {
  TempDir t;
  const std::string clip = timed_clip(t);
  // For a 10 s clip and 4 frames, the seeks fall duration / (count + 1) apart. Each frame's mean
  // grey must match within 8 levels.
  auto sampled = sample_video_frames(ffmpeg_path(), clip, 10.0, 4);
  ASSERT_TRUE(sampled) << sampled.error();
  const auto& frames = sampled.value();
  ASSERT_EQ(frames.size(), 4u);
  // 2, 4, 6 and 8 seconds in.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(mean_grey(frames[i]), grey_at(2.0 * (i + 1)), 8);

  auto one = sample_video_frames(ffmpeg_path(), clip, 10.0, 0);  // 0 counts as 1: the middle
  ASSERT_EQ(one.value().size(), 1u);
  EXPECT_NEAR(mean_grey(one.value()[0]), grey_at(5.0), 8);
  // A request for 9 frames yields 6, so the count is capped at that number.
  EXPECT_EQ(sample_video_frames(ffmpeg_path(), clip, 10.0, 9)->size(), 6u);
}

TEST(VideoFrames, FramesAreFittedInto640AndFailuresSkipped) {
  TempDir t;
  const std::string clip = test::make_clip(t.str() + "/big.mp4", "testsrc=s=1920x1080:d=2:r=10");
  // A duration longer than the clip makes the late seeks come back empty.
  auto sampled = sample_video_frames(ffmpeg_path(), clip, 4.5, 2);  // 1.5 s and 3 s
  ASSERT_TRUE(sampled);
  // Only the 1.5 s seek lands inside the 2 s clip. The failed seek is dropped rather than failing
  // the call, and the 1920 × 1080 frame comes back scaled to 640 × 360.
  ASSERT_EQ(sampled.value().size(), 1u);
  EXPECT_EQ(test::image_size(sampled.value()[0]), (ImageSize{640, 360}));

  const std::string broken = t.file("broken.mp4", "not a video at all");
  auto none = sample_video_frames(ffmpeg_path(), broken, 10.0, 3);
  // When no seek yields a frame, the whole call fails with this fixed reason text.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "无法抽取帧（编码不支持或缺少读取权限）");
}

TEST(Montage, TilesFramesCentredOnBlack) {
  TempDir t;
  // Pointing TMPDIR at the test's own folder lets the test check afterwards that build_montage
  // removed its scratch folder.
  test::EnvVar tmp("TMPDIR", t.str());
  // Portrait white frames: shrunk to fit a 640 x 360 tile and centred in it.
  const std::string white = test::still_bytes("color=c=white:s=360x640");
  auto montage = build_montage(ffmpeg_path(), {white, white, white});
  ASSERT_TRUE(montage);
  EXPECT_EQ(montage->columns, 2u);
  EXPECT_EQ(montage->rows, 2u);
  EXPECT_EQ(montage->frames, 3u);
  const ImageSize size = test::image_size(montage->jpeg);
  ASSERT_EQ(size, (ImageSize{1298, 738}));
  const auto px = test::grey_pixels(montage->jpeg, size);
  const auto at = [&](int x, int y) { return px[static_cast<std::size_t>(y) * size.width + x]; };
  EXPECT_GT(at(326, 186), 200);  // centre of cell 0
  // A 360 × 640 frame scaled to height 360 is about 202 px wide. It spans roughly x 225 to 427
  // around the cell centre 6 + 320 = 326, so x 100 lies on black.
  EXPECT_LT(at(100, 186), 40);   // left of the narrow frame, still cell 0
  EXPECT_GT(at(972, 186), 200);  // cell 1
  EXPECT_GT(at(326, 552), 200);  // cell 2
  EXPECT_LT(at(972, 552), 40);   // the fourth cell stays black
  // The scratch folder is gone again.
  EXPECT_TRUE(std::filesystem::is_empty(t.path()));
}

TEST(Montage, NothingToTileOrUnreadableFrames) {
  TempDir t;
  test::EnvVar tmp("TMPDIR", t.str());
  const std::string frame = test::still_bytes("testsrc=s=320x180");
  // A single frame is refused, as is any frame that does not decode. Neither case leaves anything
  // in the scratch location.
  EXPECT_FALSE(build_montage(ffmpeg_path(), {frame}));
  EXPECT_FALSE(build_montage(ffmpeg_path(), {frame, "garbage"}));
  EXPECT_TRUE(std::filesystem::is_empty(t.path()));
  const auto two = build_montage(ffmpeg_path(), {frame, frame});
  ASSERT_TRUE(two);
  // Two frames take the 2 × 1 layout checked in the first test.
  EXPECT_EQ(test::image_size(two->jpeg), (ImageSize{1826, 520}));
}

}  // namespace
}  // namespace lumbra
