/*
 * Tests the photo layer end to end. HEIF and AVIF files encoded here with libheif must decode into
 * the same fitted JPEG as other photos and must yield their Exif date and GPS. Names containing
 * printf-style patterns must open exactly that file, and FIFOs or folders with photo names must be
 * refused without blocking. The helpers build inputs in memory or in a TempDir: exif_tiff makes a
 * TIFF Exif block, write_heif encodes a half-dark, half-light picture, and band_mean measures
 * decoded brightness so tests can check the picture's orientation. finishes_within wraps the
 * special-file test so that a hang ends the process instead of stalling the suite.
 */
#include "media/photo.h"

#include "contract/settings.h"
#include "media/frames.h"
#include "media/heif.h"
#include "media/metadata.h"
#include "media/pipeline.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiff_builder.h"

#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace lumbra {
namespace {

namespace fs = std::filesystem;
using test::ImageSize;
using test::TempDir;

// Mean grey level of a column band [from, to) of a decoded picture.
double band_mean(const std::string& jpeg, const ImageSize& size, double from, double to) {
  const auto pixels = test::grey_pixels(jpeg, size);
  // Column bounds truncate toward zero. On a 1280-wide picture, from 0.05 and to 0.4 give x0 = 64
  // and x1 = 512, which keeps the band clear of the picture's edges and of its middle border.
  const int x0 = static_cast<int>(size.width * from), x1 = static_cast<int>(size.width * to);
  double sum = 0;
  for (int y = 0; y < size.height; ++y)
    for (int x = x0; x < x1; ++x) sum += pixels[static_cast<std::size_t>(y) * size.width + x];
  // Divides by (x1 - x0) columns times every row, which is the number of samples summed above.
  return sum / (static_cast<double>(x1 - x0) * size.height);
}

// An Exif block as cameras write it: DateTime in the first directory and
// DateTimeOriginal in the Exif directory.
std::string exif_tiff(const std::string& taken) {
  test::TiffWriter w;
  // The Exif directory is built first so that its offset can be stored in the first directory's
  // 34665 entry, which links to it.
  const auto exif_dir = w.dir({test::TiffEntry::ascii(36867, taken)});
  // The first directory carries a fixed DateTime that differs from the taken date, so a test can
  // tell which of the two tags a reader returned.
  w.set_first_dir(w.dir({test::TiffEntry::ascii(306, "2001:01:01 00:00:00"),
                         test::TiffEntry::longs(34665, {exif_dir})}));
  return w.bytes();
}

// A HEIF file encoded here with libheif: the left half dark, the right half
// light, with `exif` attached when given. False when no encoder is installed.
bool write_heif(const std::string& path, heif_compression_format format, int width, int height,
                const std::string& exif = {}) {
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  // Returns false only when libheif has no encoder for the format, which lets the caller report a
  // missing dependency rather than an encoding failure.
  if (heif_context_get_encoder_for_format(context, format, &encoder).code != heif_error_Ok) {
    heif_context_free(context);
    return false;
  }
  heif_encoder_set_lossy_quality(encoder, 80);
  heif_image* image = nullptr;
  heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
  // One interleaved 8-bit plane holds RGB as three bytes per pixel. Rows are therefore width * 3
  // bytes long but are addressed through stride, which may include padding.
  heif_image_add_plane(image, heif_channel_interleaved, width, height, 8);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width * 3; ++x) plane[y * stride + x] = x / 3 < width / 2 ? 30 : 220;
  heif_image_handle* handle = nullptr;
  bool ok =
      heif_context_encode_image(context, image, encoder, nullptr, &handle).code == heif_error_Ok;
  // The Exif block is attached to the encoded image's handle, so encoding has to succeed first.
  if (ok && !exif.empty())
    ok = heif_context_add_exif_metadata(context, handle, exif.data(), static_cast<int>(exif.size()))
             .code == heif_error_Ok;
  if (ok) ok = heif_context_write_to_file(context, path.c_str()).code == heif_error_Ok;
  // These releases run on every path after an encoder was found, whether or not encoding or
  // writing succeeded.
  heif_image_handle_release(handle);
  heif_image_release(image);
  heif_encoder_release(encoder);
  heif_context_free(context);
  // An encoder that exists but fails is recorded here as a test failure; the return value only
  // says whether an encoder was available.
  EXPECT_TRUE(ok) << "could not write " << path;
  return true;
}

// Runs `step` and fails (instead of hanging the suite) when it blocks.
void finishes_within(std::chrono::seconds limit, const std::string& what,
                     const std::function<void()>& step) {
  // The promise lives in a shared_ptr held by the detached thread, so it outlives this call if the
  // step never returns.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  std::thread([done, step] {
    step();
    done->set_value();
  }).detach();
  // If the step does not finish in time, std::_Exit ends the process at once, because the detached
  // thread may still be blocked and can neither be joined nor stopped.
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << what << " blocked for " << limit.count() << " s";
    std::_Exit(1);
  }
}

// ---------------------------------------------------------------------------
// HEIF

TEST(PhotoHeif, DecodedIntoTheSameFittedJpegAsOtherPhotos) {
  TempDir t;
  struct Case {
    heif_compression_format format;
    const char* name;
    int width, height;
    ImageSize expected;
  };
  // The expected sizes show a 1600x1200 picture scaled by 0.8 to 1280x960, while the 600x800 and
  // 320x240 pictures keep their own size.
  const std::vector<Case> cases = {
      {heif_compression_HEVC, "IMG_0001.HEIC", 1600, 1200, {1280, 960}},
      {heif_compression_HEVC, "portrait.heif", 600, 800, {600, 800}},  // never enlarged
      {heif_compression_AV1, "small.avif", 320, 240, {320, 240}},
  };
  for (const auto& c : cases) {
    const std::string path = t.str() + "/" + c.name;
    // A missing encoder fails this case only; the loop goes on to the other formats.
    if (!write_heif(path, c.format, c.width, c.height)) {
      ADD_FAILURE() << "no libheif encoder for " << c.name << " (run scripts/setup-deps.sh?)";
      continue;
    }
    EXPECT_TRUE(is_heif_file(path)) << c.name;
    const auto jpeg = decode_photo(path);
    ASSERT_TRUE(jpeg) << c.name << ": " << jpeg.error();
    // Checks the JPEG start-of-image marker before the size is parsed from the bytes.
    ASSERT_EQ(jpeg->substr(0, 2), "\xFF\xD8") << c.name;
    const ImageSize size = test::image_size(jpeg.value());
    EXPECT_EQ(size, c.expected) << c.name;
    // The picture itself, the right way round: dark left, light right.
    EXPECT_LT(band_mean(jpeg.value(), size, 0.05, 0.4), 70) << c.name;
    EXPECT_GT(band_mean(jpeg.value(), size, 0.6, 0.95), 180) << c.name;
  }
}

TEST(PhotoHeif, CaptureDateFromTheExifBlock) {
  TempDir t;
  const std::string tiff = exif_tiff("2023:08:15 14:03:09");
  // Bare TIFF, and with the "Exif\0\0" mark phones put before it.
  for (const std::string& exif : {tiff, std::string("Exif\0\0", 6) + tiff}) {
    // Each pass rewrites the same path, so the second reading sees only the block that has the
    // six-byte prefix.
    const std::string path = t.str() + "/IMG_0002.HEIC";
    ASSERT_TRUE(write_heif(path, heif_compression_HEVC, 64, 64, exif));
    const auto info = read_exif(path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->taken_text, "2023:08:15 14:03:09");
    // datetime_text comes from the first directory and taken_text from the Exif directory, which
    // shows that the two tags are read separately.
    EXPECT_EQ(info->datetime_text, "2001:01:01 00:00:00");
    // The capture time must be the parsed DateTimeOriginal, not the DateTime from the first
    // directory.
    EXPECT_EQ(photo_capture_time(path), parse_exif_date_text("2023:08:15 14:03:09"));
  }

  // No Exif block: no EXIF date, and the file's own time still serves.
  const std::string bare = t.str() + "/bare.heic";
  ASSERT_TRUE(write_heif(bare, heif_compression_HEVC, 64, 64));
  EXPECT_FALSE(read_exif(bare));
  EXPECT_EQ(photo_capture_time(bare), file_creation_time(bare));
}

TEST(PhotoHeif, PlaceAndDateFromOneReadingOfTheExifBlock) {
  TempDir t;
  const std::string path = t.str() + "/IMG_0004.HEIC";
  ASSERT_TRUE(write_heif(path, heif_compression_HEVC, 64, 64, exif_tiff("2023:08:15 14:03:09")));
  // exiftool adds GPS tags to the file's existing Exif block. The S and W references must turn
  // both coordinates negative.
  test::run_exiftool({"-q", "-overwrite_original", "-GPSLatitude=22.543", "-GPSLatitudeRef=S",
                      "-GPSLongitude=114.0579", "-GPSLongitudeRef=W", path});
  // A single read_exif call must return both the position and the date from the same block.
  const auto info = read_exif(path);
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->gps);
  EXPECT_NEAR(info->gps->lat, -22.543, 1e-6);
  EXPECT_NEAR(info->gps->lon, -114.0579, 1e-6);
  EXPECT_EQ(info->taken_text, "2023:08:15 14:03:09");
}

TEST(PhotoHeif, RecognisedByTheContainerNotTheName) {
  const auto ftyp = [](std::string_view major, std::string_view compatible) {
    // The size byte is 16 plus the brand list: 4 bytes of size, 4 of "ftyp", 4 of major brand and
    // 4 of minor version. For "mif1heic" that gives 24.
    std::string box = std::string("\0\0\0", 3) + static_cast<char>(16 + compatible.size()) +
                      "ftyp" + std::string(major) + std::string(4, '\0') + std::string(compatible);
    // Sixteen zero bytes after the box make the input longer than the box itself.
    return box + std::string(16, '\0');
  };
  EXPECT_TRUE(is_heif(ftyp("heic", "mif1heic")));
  EXPECT_TRUE(is_heif(ftyp("mif1", "heic")));
  EXPECT_TRUE(is_heif(ftyp("avif", "avifmif1")));
  // A compatible brand alone is enough, even when the major brand is a generic one.
  EXPECT_TRUE(is_heif(ftyp("isom", "mif1")));
  EXPECT_FALSE(is_heif(ftyp("isom", "iso2avc1mp41")));  // an MP4 video
  EXPECT_FALSE(is_heif(ftyp("qt  ", "qt  ")));
  EXPECT_FALSE(is_heif("\xFF\xD8\xFF\xE1 not a box"));
  EXPECT_FALSE(
      is_heif("\0\0\0\x18"
              "ftyp"));  // too short to name a brand

  // A damaged HEIC fails with the usual text instead of crashing.
  TempDir t;
  const std::string path = t.str() + "/IMG_0003.HEIC";
  ASSERT_TRUE(write_heif(path, heif_compression_HEVC, 256, 256));
  // Halving the file cuts off the encoded picture, so decoding fails partway through.
  fs::resize_file(path, fs::file_size(path) / 2);
  const auto jpeg = decode_photo(path);
  ASSERT_FALSE(jpeg);
  // rfind with position 0 can only match at the start, so this checks that the error begins with
  // the fixed text and allows detail after it.
  EXPECT_EQ(jpeg.error().rfind("无法解码这张照片（格式不支持、文件损坏或缺少读取权限）：", 0), 0u)
      << jpeg.error();
}

// ---------------------------------------------------------------------------
// Names that look like patterns

TEST(PhotoNames, PercentAndPatternNamesAreThatFileAlone) {
  TempDir t;
  struct Case {
    const char* name;       // the photo
    const char* neighbour;  // what the name would match as a pattern
    const char* format;     // how ffmpeg writes the fixtures
  };
  const std::vector<Case> cases = {
      {"IMG_%03d.jpg", "IMG_001.jpg", "mjpeg"},
      {"%d.png", "1.png", "png"},
      {"DSC_%04d.nef", "DSC_0001.nef", "tiff"},  // a RAW name ffmpeg has no extension rule for
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Each case gets its own folder, so only that case's name and its neighbour exist side by
    // side.
    const std::string dir = t.dir("case" + std::to_string(i));
    // Made under plain names: ffmpeg writes "%d" outputs as a sequence too.
    const auto make = [&](const std::string& source, const std::string& target) {
      const std::string plain = dir + "/plain." + c.format;
      // "-update 1" keeps image2 writing a single file under the fixed plain name.
      test::ffmpeg({"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source,
                    "-frames:v", "1", "-c:v", c.format, "-f", "image2", "-update", "1", plain});
      fs::rename(plain, dir + "/" + target);
    };
    // The photo is white 64x48 and the neighbour is black 32x24. Reading the neighbour through
    // pattern expansion would therefore show up as both a wrong size and a dark mean.
    make("color=c=white:s=64x48", c.name);
    make("color=c=black:s=32x24", c.neighbour);
    const std::string path = dir + "/" + c.name;

    const auto jpeg = decode_photo(path);
    ASSERT_TRUE(jpeg) << c.name << ": " << jpeg.error();
    const ImageSize size = test::image_size(jpeg.value());
    EXPECT_EQ(size, (ImageSize{64, 48})) << c.name;
    EXPECT_GT(band_mean(jpeg.value(), size, 0, 1), 200) << c.name;

    const auto probe = probe_media(path);
    ASSERT_TRUE(probe) << c.name;
    // probe_media must see the same file; a width of 64 rules out the 32-wide neighbour.
    EXPECT_EQ((*probe)["streams"][0]["width"], 64) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Files that are not regular

TEST(PhotoSpecialFiles, RefusedWithoutBlocking) {
  TempDir t;
  // The FIFO and the folder both carry photo names, so only their file type can get them refused.
  const std::string fifo = t.str() + "/IMG_0004.jpg";
  const std::string video_fifo = t.str() + "/clip.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(video_fifo.c_str(), 0644), 0);
  const std::string folder = t.dir("album.jpg");

  // Opening a FIFO for reading with no writer blocks, so every check runs under finishes_within
  // with a 60 s limit.
  finishes_within(std::chrono::seconds(60), "the special files", [&] {
    for (const std::string& path : {fifo, folder}) {
      const auto photo = decode_photo(path);
      ASSERT_FALSE(photo) << path;
      EXPECT_EQ(photo.error(), NOT_REGULAR_FILE) << path;
      EXPECT_FALSE(probe_media(path)) << path;
      EXPECT_FALSE(read_exif(path)) << path;
      EXPECT_FALSE(is_heif_file(path)) << path;
    }
    // The video FIFO goes straight to frame sampling and must come back with FRAMES_ERROR instead
    // of hanging in ffmpeg.
    EXPECT_EQ(sample_video_frames(*search_tool(ToolKind::Ffmpeg, std::nullopt), video_fifo, 10, 2)
                  .error(),
              FRAMES_ERROR);

    const std::vector<MediaFile> files = {{fifo, MediaKind::Photo}, {video_fifo, MediaKind::Video}};
    // Nothing reaches the model: the files end before it is asked.
    const OllamaConfig nowhere{"http://127.0.0.1:9", "none", 1};
    ModelGate gate;
    const auto results =
        analyze_files(files, AppSettings{}, nowhere, [](auto, auto, auto&) {}, gate, {});
    // analyze_files gives one result per input, and each result carries NOT_REGULAR_FILE as its
    // error.
    ASSERT_EQ(results.size(), 2u);
    for (const auto& r : results) EXPECT_EQ(r.error, NOT_REGULAR_FILE) << r.path;
  });
}

}  // namespace
}  // namespace lumbra
