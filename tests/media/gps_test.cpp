/*
 * Tests how a shooting place is read from photos and videos. The sources are ISO 6709 location
 * texts, coordinates in subtitle files, probe tag JSON, the EXIF GPS directory in TIFF data, and
 * whole files tagged by exiftool or ffmpeg. Each result goes through near, which counts two
 * missing points as equal and otherwise allows a millionth of a degree. The photo tests build TIFF
 * bytes with a small writer so each GPS field can be varied alone. The video tests pair clips with
 * sidecar subtitle files to show where video_point looks and what it skips.
 */
#include "media/gps.h"

#include "media/exif.h"
#include "media/metadata.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiff_builder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>

namespace lumbra {

namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::TiffEntry;

// Shenzhen, as the fixtures write it in every form.
const GeoPoint SHENZHEN{22.543, 114.0579};

// Equal to a micro-degree (about 0.1 m): minutes and seconds are not exact in binary.
::testing::AssertionResult near(const std::optional<GeoPoint>& got,
                                const std::optional<GeoPoint>& want) {
  // Two missing points match. One missing point, or either coordinate off by more than 1e-6, fails
  // and reports what was found.
  if (!got && !want) return ::testing::AssertionSuccess();
  if (!got || !want || std::abs(got->lat - want->lat) > 1e-6 ||
      std::abs(got->lon - want->lon) > 1e-6) {
    auto failure = ::testing::AssertionFailure() << "got ";
    if (got)
      failure << "(" << got->lat << ", " << got->lon << ")";
    else
      failure << "none";
    return failure;
  }
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// Texts

TEST(GpsText, Iso6709) {
  // The count of integer digits chooses the form: degrees, degrees and minutes, or those plus
  // seconds. +2232.58 is 22 + 32.58 / 60 = 22.543, and +223234.8 is 22 + 32/60 + 34.8/3600 =
  // 22.543. Trailing text other than a CRS suffix is rejected, as are a sign with no altitude,
  // minutes or seconds of 60 or more, out-of-range values and an all-zero point.
  const struct {
    const char* text;
    std::optional<GeoPoint> want;
  } cases[] = {
      {"+22.5430+114.0579/", SHENZHEN},
      {"+22.5430+114.0579+012.345/", SHENZHEN},  // with an altitude
      {"+22.5430+114.0579-003.5/", SHENZHEN},    // below sea level
      {"+22.5430+114.0579", SHENZHEN},           // no closing "/"
      {" +22.5430+114.0579/\n", SHENZHEN},
      {"+2232.58+11403.474/", SHENZHEN},    // degrees and minutes
      {"+223234.8+1140328.44/", SHENZHEN},  // degrees, minutes and seconds
      {"+2232+11403/", GeoPoint{22 + 32 / 60.0, 114 + 3 / 60.0}},
      {"-33.8688+151.2093+005.000/", GeoPoint{-33.8688, 151.2093}},
      {"+40.7484-073.9857/", GeoPoint{40.7484, -73.9857}},
      {"-3352.128-07059.1/", GeoPoint{-(33 + 52.128 / 60), -(70 + 59.1 / 60)}},
      {"+40.75-074.00CRSWGS_84/", GeoPoint{40.75, -74}},
      {"+1.2833+103.8500/", GeoPoint{1.2833, 103.85}},  // a writer that drops the zero
      {"", std::nullopt},
      {"深圳市南山区", std::nullopt},
      {"22.5430,114.0579", std::nullopt},  // no signs: not ISO 6709
      {"+22.5430/", std::nullopt},
      {"+22.5430+114.0579/extra", std::nullopt},
      {"+22.5430+114.0579+/", std::nullopt},
      {"+22.+114.0579/", std::nullopt},
      {"+225.43+114.0579/", std::nullopt},    // three digits of latitude degrees
      {"+22.5430+1140.579/", std::nullopt},   // four digits of longitude degrees
      {"+2275.00+11403.474/", std::nullopt},  // 75 minutes
      {"+223275+1140328/", std::nullopt},     // 75 seconds
      {"+95.0000+114.0579/", std::nullopt},
      {"+22.5430+194.0579/", std::nullopt},
      {"+00.0000+000.0000/", std::nullopt},  // no fix
  };
  for (const auto& c : cases) EXPECT_TRUE(near(parse_iso6709(c.text), c.want)) << c.text;
}

TEST(GpsText, DroneSubtitles) {
  // GPS(...) holds longitude, then latitude, then altitude. Labelled values may use lat/lon,
  // latitude/longitude or the longtitude spelling, in either order, with or without a space before
  // the colon.
  const struct {
    const char* label;
    std::string text;
    std::optional<GeoPoint> want;
  } cases[] = {
      {"GPS() is longitude first", "1\n00:00:00,000 --> 00:00:01,000\nGPS(114.0579,22.5430,23)\n",
       SHENZHEN},
      {"full words",
       "1\n00:00:00,000 --> 00:00:00,033\n<font size=\"28\">FrameCnt: 1, DiffTime: 33ms\n"
       "2023-05-01 12:00:00.000\n[iso: 100] [shutter: 1/1000.0] [fnum: 1.7] [ev: 0] "
       "[latitude: 22.543000] [longitude: 114.057900] [rel_alt: 1.300 abs_alt: 25.000] </font>\n",
       SHENZHEN},
      {"the drones' own spelling", "[latitude : 22.5430] [longtitude : 114.0579]", SHENZHEN},
      {"short labels", "[lat: 22.5430] [lon: 114.0579]", SHENZHEN},
      {"longitude written first", "[longitude: 114.0579] [latitude: 22.5430]", SHENZHEN},
      {"south and west", "[latitude: -33.868800] [longitude: -70.650000]",
       GeoPoint{-33.8688, -70.65}},
      {"on two lines of one subtitle", "[latitude: 22.5430]\r\n[longitude: 114.0579]\r\n",
       SHENZHEN},
      // The home point is where the drone took off, not where the clip was shot.
      {"home point before the fix",
       "1\n00:00:00,000 --> 00:00:01,000\nHOME(113.9425,22.5314) 2016.09.18 15:51:53\n"
       "GPS(114.0579,22.5430,16) BAROMETER:5.4\n",
       SHENZHEN},
      {"zeros until the fix",
       "1\n00:00:00,000 --> 00:00:00,033\n[latitude: 0.000000] [longitude: 0.000000]\n\n"
       "2\n00:00:00,033 --> 00:00:00,066\n[latitude: 22.543000] [longitude: 114.057900]\n",
       SHENZHEN},
      {"CRLF subtitles",
       "1\r\n00:00:00,000 --> 00:00:00,033\r\nGPS(0.0,0.0,0)\r\n\r\n"
       "2\r\n00:00:00,033 --> 00:00:00,066\r\nGPS(114.0579,22.5430,23)\r\n",
       SHENZHEN},
      {"the halves in different subtitles", "1\n[latitude: 22.5430]\n\n2\n[longitude: 114.0579]\n",
       std::nullopt},
      {"words that only contain a label", "[translate: 22.5] [salon: 114.0] [rel_lat: 3]",
       std::nullopt},
      {"a plain subtitle", "1\n00:00:01,000 --> 00:00:02,000\n我们到了海边\n", std::nullopt},
      {"out of range", "GPS(194.0579,22.5430,23)", std::nullopt},
      {"too many digits for a number",
       "[latitude: " + std::string(400, '9') + "] [longitude: 114.0579]", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // Both halves must sit in one subtitle, where subtitles are split at blank lines in LF or CRLF
  // form. HOME() points and all-zero points are passed over for the first real fix. Labels must be
  // whole words, and a 400-digit number is rejected rather than read.
  for (const auto& c : cases) EXPECT_TRUE(near(first_srt_point(c.text), c.want)) << c.label;
}

TEST(GpsText, ProbeTags) {
  // Tags are looked for in the format section first, then in each stream. Within one set, the
  // QuickTime ISO6709 key beats location, which beats location-eng. A tag that does not parse, or
  // is not a string, gives way to the next one.
  const struct {
    const char* label;
    const char* probe;
    std::optional<GeoPoint> want;
  } cases[] = {
      {"phone", R"({"format":{"tags":{"location":"+22.5430+114.0579/","location-eng":"+1+1/"}}})",
       SHENZHEN},
      {"QuickTime key before the plain tag",
       R"({"format":{"tags":{"location":"+10.0000+010.0000/",
           "com.apple.quicktime.location.ISO6709":"+22.5430+114.0579+012.345/"}}})",
       SHENZHEN},
      {"an unreadable tag gives way to the next",
       R"({"format":{"tags":{"location":"Shenzhen","location-eng":"+22.5430+114.0579/"}}})",
       SHENZHEN},
      {"on a stream only",
       R"({"format":{"tags":{"encoder":"x"}},"streams":[{"tags":{}},
           {"tags":{"location":"+22.5430+114.0579/"}}]})",
       SHENZHEN},
      {"no fix", R"({"format":{"tags":{"location":"+00.0000+000.0000/"}}})", std::nullopt},
      {"not text", R"({"format":{"tags":{"location":22.543}}})", std::nullopt},
      {"no tags", R"({"format":{}})", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(near(point_from_probe(Json::parse(c.probe)), c.want)) << c.label;
  // With no probe at all, there is no point.
  EXPECT_FALSE(point_from_probe(std::nullopt));
}

// ---------------------------------------------------------------------------
// Photos

// A GPS value as cameras write it: degrees, minutes, seconds as rationals.
TiffEntry rationals(std::uint16_t tag, std::vector<std::uint32_t> values) {
  // Each value is a numerator and denominator pair, so {22,1,32,1,348,10} is 22°, 32′ and 34.8″.
  return {tag, test::kTiffRational, std::move(values)};
}

// 22° 32′ 34.8″ N is 22.543, and 114° 3′ 28.44″ E is 114 + 0.05 + 0.0079 = 114.0579, which
// together make SHENZHEN.
const std::vector<TiffEntry> SHENZHEN_GPS = {
    TiffEntry::ascii(1, "N"), rationals(2, {22, 1, 32, 1, 348, 10}), TiffEntry::ascii(3, "E"),
    rationals(4, {114, 1, 3, 1, 2844, 100})};

// A TIFF whose first directory points at a GPS directory of `entries`.
std::string tiff_with_gps(const std::vector<TiffEntry>& entries,
                          test::ByteOrder order = test::ByteOrder::Little) {
  test::TiffWriter w(order);
  // The GPS directory is written first so its offset can be stored in the first directory under
  // tag 34853, beside a DateTime in tag 306.
  const auto gps = w.dir(entries);
  w.set_first_dir(
      w.dir({TiffEntry::ascii(306, "2020:01:02 03:04:05"), TiffEntry::longs(34853, {gps})}));
  return w.bytes();
}

TEST(GpsExif, TheGpsDirectory) {
  // Copies the good GPS entries and replaces one, so each case varies a single field.
  const auto with = [](std::size_t index, TiffEntry entry) {
    auto entries = SHENZHEN_GPS;
    entries[index] = std::move(entry);
    return tiff_with_gps(entries);
  };
  // A point needs both reference letters (N or S, E or W), three rationals per coordinate with
  // nonzero denominators, values within range, and not both zero. Decimal degrees written as
  // 22543/1000 with zero minutes and seconds are accepted.
  const struct {
    const char* label;
    std::string tiff;
    std::optional<GeoPoint> want;
  } cases[] = {
      {"little-endian", tiff_with_gps(SHENZHEN_GPS), SHENZHEN},
      {"big-endian", tiff_with_gps(SHENZHEN_GPS, test::ByteOrder::Big), SHENZHEN},
      {"south", with(0, TiffEntry::ascii(1, "S")), GeoPoint{-22.543, 114.0579}},
      {"west", with(2, TiffEntry::ascii(3, "W")), GeoPoint{22.543, -114.0579}},
      {"decimal degrees", with(1, rationals(2, {22543, 1000, 0, 1, 0, 1})), SHENZHEN},
      {"no reference", tiff_with_gps({SHENZHEN_GPS[1], SHENZHEN_GPS[2], SHENZHEN_GPS[3]}),
       std::nullopt},
      {"another letter", with(0, TiffEntry::ascii(1, "X")), std::nullopt},
      {"two numbers", with(1, rationals(2, {22, 1, 32, 1})), std::nullopt},
      {"over zero", with(1, rationals(2, {22, 0, 32, 1, 348, 10})), std::nullopt},
      {"as text", with(1, TiffEntry::ascii(2, "22.543")), std::nullopt},
      {"out of range", with(1, rationals(2, {95, 1, 0, 1, 0, 1})), std::nullopt},
      {"zeros",
       tiff_with_gps({TiffEntry::ascii(1, "N"), rationals(2, {0, 1, 0, 1, 0, 1}),
                      TiffEntry::ascii(3, "E"), rationals(4, {0, 1, 0, 1, 0, 1})}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto info = read_exif_bytes(c.tiff);
    ASSERT_TRUE(info) << c.label;
    EXPECT_TRUE(near(info->gps, c.want)) << c.label;
    // The date comes from the same reading, with or without a place.
    EXPECT_EQ(info->datetime_text, "2020:01:02 03:04:05") << c.label;
  }

  // A pointer past the end is no GPS directory; the rest of the block still serves.
  test::TiffWriter w;
  w.set_first_dir(
      w.dir({TiffEntry::ascii(306, "2020:01:02 03:04:05"), TiffEntry::longs(34853, {0x7FFFFFF0})}));
  const auto far = read_exif_bytes(w.bytes());
  ASSERT_TRUE(far);
  EXPECT_FALSE(far->gps);
  EXPECT_EQ(far->datetime_text, "2020:01:02 03:04:05");
}

void write_gps(const std::string& path, const std::string& lat, const std::string& lon) {
  // The same signed text goes to each coordinate and to its reference tag. -m lets exiftool carry
  // on past minor errors, and -overwrite_original leaves no backup copy in the folder.
  test::run_exiftool({"-q", "-m", "-overwrite_original", "-GPSLatitude=" + lat,
                      "-GPSLatitudeRef=" + lat, "-GPSLongitude=" + lon, "-GPSLongitudeRef=" + lon,
                      path});
}

TEST(GpsExif, PhotosTaggedByExiftool) {
  TempDir dir;
  const fs::path samples = fs::path(LUMBRA_FIXTURES_DIR) / "camera-samples";
  const auto copy = [&](const char* sample, const char* name) {
    const std::string to = (dir.path() / name).string();
    fs::copy_file(samples / sample, to);
    return to;
  };
  const auto still = [&](const char* name) {
    return test::make_still((dir.path() / name).string(), "testsrc=s=64x48");
  };
  // A DNG built around a JPEG preview with a DateTime, so a raw file can be tagged and its date
  // read back.
  const std::string raw_fixture =
      dir.file("IMG_1.dng", test::raw_with_preview(test::still_bytes("testsrc=s=160x120"), 160, 120,
                                                   {.date_time = "2022:01:02 03:04:05"}));
  const struct {
    std::string path, lat, lon;
    std::optional<GeoPoint> want;
  } cases[] = {
      {still("north-east.jpg"), "22.543", "114.0579", SHENZHEN},
      // exiftool takes the reference from the sign.
      {still("south-west.jpg"), "-33.8688", "-70.65", GeoPoint{-33.8688, -70.65}},
      {copy("CanonRaw.cr2", "raw.cr2"), "22.543", "114.0579", SHENZHEN},
      {copy("Nikon.nef", "raw.nef"), "-22.543", "-114.0579", GeoPoint{-22.543, -114.0579}},
      {raw_fixture, "22.543", "114.0579", SHENZHEN},
      {still("zero.jpg"), "0", "0", std::nullopt},
      {still("beyond.jpg"), "95", "114.0579", std::nullopt},
  };
  // Each file is tagged in place and then read back. A 0,0 point and a 95° latitude both give no
  // point.
  for (const auto& c : cases) {
    write_gps(c.path, c.lat, c.lon);
    const auto info = read_exif(c.path);
    ASSERT_TRUE(info) << c.path;
    EXPECT_TRUE(near(info->gps, c.want)) << c.path;
  }
  EXPECT_EQ(read_exif(raw_fixture)->taken_text, "2022:01:02 03:04:05");

  // What the cameras themselves wrote.
  EXPECT_TRUE(near(read_exif((samples / "Apple.jpg").string())->gps,
                   GeoPoint{53.3828472222222, -1.45667777777778}));
  EXPECT_TRUE(near(read_exif((samples / "GoPro.jpg").string())->gps,
                   GeoPoint{40.6584191999722, -73.9933542999722}));
  // This sample yields no point.
  EXPECT_FALSE(read_exif((samples / "Canon.jpg").string())->gps);
}

// ---------------------------------------------------------------------------
// Videos

std::optional<GeoPoint> clip_point(const std::string& path) {
  // The clip's probe tags are looked at first; the tests below show that a subtitle file beside
  // the clip comes next.
  return video_point(path, probe_media(path));
}

TEST(GpsVideo, LocationTagsWrittenByFfmpeg) {
  TempDir dir;
  // One-second 64 × 48 clips. The extra args go to ffmpeg to set metadata.
  const auto clip = [&](const char* name, std::vector<std::string> args) {
    return test::make_clip((dir.path() / name).string(), "testsrc=s=64x48:d=1:r=5",
                           std::move(args));
  };
  // use_metadata_tags makes ffmpeg write the QuickTime key as given. A zero point in a tag still
  // counts as no fix.
  const struct {
    std::string path;
    std::optional<GeoPoint> want;
  } cases[] = {
      {clip("phone.mp4", {"-metadata", "location=+22.5430+114.0579/"}), SHENZHEN},
      {clip("altitude.mov", {"-metadata", "location=+22.5430+114.0579+012.345/"}), SHENZHEN},
      {clip("iphone.mov",
            {"-metadata", "com.apple.quicktime.location.ISO6709=-33.8688+151.2093+005.000/",
             "-movflags", "use_metadata_tags"}),
       GeoPoint{-33.8688, 151.2093}},
      // ffmpeg keeps four decimals of the minutes: "+2232.5801+11403.4736/".
      {clip("minutes.mp4", {"-metadata", "location=+2232.58+11403.474/"}),
       GeoPoint{22 + 32.5801 / 60, 114 + 3.4736 / 60}},
      {clip("nofix.mp4", {"-metadata", "location=+00.0000+000.0000/"}), std::nullopt},
      {clip("plain.mp4", {}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_TRUE(near(clip_point(c.path), c.want)) << c.path;
}

TEST(GpsVideo, ADroneClipAndItsSubtitleFile) {
  TempDir dir;
  // One subtitle whose labelled coordinates are SHENZHEN.
  const std::string dji =
      "1\n00:00:00,000 --> 00:00:00,033\n<font size=\"28\">FrameCnt: 1, DiffTime: 33ms\n"
      "[latitude: 22.543000] [longitude: 114.057900] [rel_alt: 1.300 abs_alt: 25.000] </font>\n\n";
  const auto clip = [&](const std::string& name, std::vector<std::string> args = {}) {
    return test::make_clip((dir.path() / name).string(), "testsrc=s=64x48:d=1:r=5",
                           std::move(args));
  };

  // Beside the clip, with its stem, the extension in any case.
  const std::string upper = clip("DJI_0001.MP4");
  dir.file("DJI_0001.SRT", dji);
  const std::string lower = clip("DJI_0002.mp4");
  dir.file("DJI_0002.srt", dji);
  const std::string mixed = clip("DJI_0003.MOV");
  dir.file("DJI_0003.Srt", dji);
  // The sidecar is matched by stem, whatever the case of its .srt extension.
  for (const auto& path : {upper, lower, mixed})
    EXPECT_TRUE(near(clip_point(path), SHENZHEN)) << path;

  // The clip's own tag comes first.
  const std::string tagged = clip("DJI_0004.MP4", {"-metadata", "location=+40.7484-073.9857/"});
  dir.file("DJI_0004.SRT", dji);
  EXPECT_TRUE(near(clip_point(tagged), GeoPoint{40.7484, -73.9857}));

  // Another clip's file, one without coordinates, none at all: no point.
  dir.file("DJI_0005.SRT", dji);
  const std::string other = clip("DJI_0006.MP4");
  const std::string plain = clip("talk.mp4");
  dir.file("talk.srt", "1\n00:00:01,000 --> 00:00:02,000\n大家好\n");
  const std::string alone = clip("alone.mp4");
  // A subtitle named for another clip is not used, nor is one without coordinates.
  for (const auto& path : {other, plain, alone}) EXPECT_FALSE(clip_point(path)) << path;

  // A named pipe in its place is passed over without blocking.
  const std::string piped = clip("piped.mp4");
  ASSERT_EQ(::mkfifo((dir.path() / "piped.srt").c_str(), 0600), 0);
  EXPECT_FALSE(clip_point(piped));

  // Read up to its limit only: a fix after the first MiB is not looked for,
  // and a subtitle the limit cuts through is not read as far as it goes.
  std::string zeros = "1\n[latitude: 0.000000] [longitude: 0.000000]\n\n";
  const std::string slow = clip("slow.mp4");
  // Only the zero subtitle lies within SRT_READ_LIMIT. The real fix follows a full limit of
  // filler, so no point is found.
  dir.file("slow.srt", zeros + std::string(SRT_READ_LIMIT, 'x') + "\n\n" + dji);
  EXPECT_FALSE(clip_point(slow));
  const std::string cut_off = "2\n[latitude: 22.543000] [longitude: 114.05";
  // Pads so that zeros, filler, the blank line and cut_off end exactly at SRT_READ_LIMIT: z + (L −
  // z − c − 2) + 2 + c = L. The limit then falls just after 114.05, and that cut subtitle must not
  // yield 22.543, 114.05.
  zeros += std::string(SRT_READ_LIMIT - zeros.size() - cut_off.size() - 2, 'x') + "\n\n";
  const std::string cut = clip("cut.mp4");
  dir.file("cut.srt", zeros + cut_off + "7900]\n\n");
  // The rest of the longitude, 7900], lies past the limit.
  EXPECT_FALSE(clip_point(cut));
}

}  // namespace
}  // namespace lumbra
