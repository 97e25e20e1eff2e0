// Places from recorded coordinates in the analysis: which source names the
// place, what a failed lookup leaves, and that the lookup waits beside the
// model work rather than in one of its slots.

#include "media/pipeline.h"

#include "platform/cancel.h"
#include "tests/support/barriers.h"
#include "tests/support/fake_ollama.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiff_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>

namespace lumbra {
namespace {

using test::FakeOllama;
using test::FakeReply;
using test::TempDir;

const char* const REPLY = R"({"content": "海边日落", "location": "河边公园"})";

const GeoPoint SHENZHEN{22.543, 114.0579};
const GeoPoint SYDNEY{-33.8688, 151.2093};

// A lookup that answers with `answer` and records what it was asked, and in
// which cancel scope, from whichever thread asks.
class Lookups {
 public:
  using Answer = std::function<Expected<std::string>(const GeoPoint&)>;
  explicit Lookups(Answer answer) : answer_(std::move(answer)) {}

  PlaceLookup lookup() {
    return [this](const GeoPoint& point) {
      {
        std::lock_guard lock(mutex_);
        points_.push_back(point);
        flags_.push_back(platform::current_cancel_flag());
      }
      return answer_(point);
    };
  }
  std::vector<GeoPoint> points() const {
    std::lock_guard lock(mutex_);
    return points_;
  }
  std::vector<std::shared_ptr<const platform::CancelFlag>> flags() const {
    std::lock_guard lock(mutex_);
    return flags_;
  }

 private:
  Answer answer_;
  mutable std::mutex mutex_;
  std::vector<GeoPoint> points_;
  std::vector<std::shared_ptr<const platform::CancelFlag>> flags_;
};

bool near(const std::optional<GeoPoint>& got, const GeoPoint& want) {
  return got && std::abs(got->lat - want.lat) < 1e-6 && std::abs(got->lon - want.lon) < 1e-6;
}

class PlacePipeline : public ::testing::Test {
 protected:
  PlacePipeline() { fake.set_default_generate(FakeReply::answer(REPLY)); }

  // A photo `width` pixels wide (the fake tells files apart by it), with
  // coordinates written by exiftool when given.
  MediaFile photo(const std::string& relative, std::optional<GeoPoint> at, int width = 64) {
    const std::string path =
        test::make_still(home.str() + "/" + relative, "testsrc=s=" + std::to_string(width) + "x48");
    if (at) tag(path, *at);
    return {path, MediaKind::Photo};
  }

  static void tag(const std::string& path, const GeoPoint& at) {
    const std::string lat = std::to_string(at.lat), lon = std::to_string(at.lon);
    test::run_exiftool({"-q", "-overwrite_original", "-DateTimeOriginal=2021:07:04 18:30:00",
                        "-GPSLatitude=" + lat, "-GPSLatitudeRef=" + lat, "-GPSLongitude=" + lon,
                        "-GPSLongitudeRef=" + lon, path});
  }

  std::vector<AnalysisResult> analyze(const std::vector<MediaFile>& files,
                                      const PlaceLookup& lookup) {
    ModelGate gate;
    return analyze_files(
        files, settings, config, [](auto, auto, auto&) {}, gate, lookup);
  }

  TempDir home;
  test::EnvVar tmp{"TMPDIR", home.dir("tmp")};
  // Folder places are read below it: the temporary folder's own name is no place.
  test::EnvVar home_var{"HOME", home.str()};
  FakeOllama fake;
  AppSettings settings;
  OllamaConfig config{fake.endpoint(), "qwen2.5vl:7b", 60};
};

TEST_F(PlacePipeline, FolderPlaceThenGpsPlaceThenTheModel) {
  Lookups places([](const GeoPoint& p) { return std::string(p.lat > 0 ? "南山区" : "悉尼"); });
  const std::vector<MediaFile> files = {
      photo("上里古镇/IMG_1.jpg", SHENZHEN),
      photo("素材/照片/IMG_2.jpg", SHENZHEN),
      photo("素材/照片/IMG_3.jpg", std::nullopt),
      {test::make_clip(
           home.str() + "/素材/照片/IMG_4.MOV", "testsrc=s=64x48:d=1:r=5",
           {"-metadata", "com.apple.quicktime.location.ISO6709=-33.8688+151.2093+005.000/",
            "-movflags", "use_metadata_tags"}),
       MediaKind::Video},
  };
  const auto flag = std::make_shared<platform::CancelFlag>();
  std::vector<AnalysisResult> results;
  {
    platform::CancelScope scope(flag);
    results = analyze(files, places.lookup());
  }
  ASSERT_EQ(results.size(), 4u);
  for (const auto& r : results) {
    EXPECT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.gps_note, "") << r.path;
  }

  // The user's folder name wins, and then no coordinates leave the machine.
  EXPECT_EQ(results[0].path_place, "上里古镇");
  EXPECT_EQ(results[0].location, "上里古镇");
  EXPECT_EQ(location_source(results[0]), "path");
  EXPECT_TRUE(near(results[0].gps, SHENZHEN));

  EXPECT_FALSE(results[1].path_place);
  EXPECT_EQ(results[1].location, "南山区");
  EXPECT_EQ(location_source(results[1]), "gps");
  EXPECT_EQ(results[1].proposed_name, "2021-07-04_南山区_海边日落_IMG_2");

  EXPECT_FALSE(results[2].gps);
  EXPECT_EQ(results[2].location, "河边公园");
  EXPECT_EQ(location_source(results[2]), "model");

  EXPECT_TRUE(near(results[3].gps, SYDNEY));
  EXPECT_EQ(results[3].location, "悉尼");
  EXPECT_EQ(location_source(results[3]), "gps");

  // Asked once for each file that needed it, in the run's cancel scope.
  const auto asked = places.points();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(near(asked[0].lat > 0 ? asked[0] : asked[1], SHENZHEN));
  EXPECT_TRUE(near(asked[0].lat > 0 ? asked[1] : asked[0], SYDNEY));
  for (const auto& seen : places.flags()) EXPECT_EQ(seen, flag);
}

TEST_F(PlacePipeline, AFailedLookupLeavesTheFileAnalysedWithItsReason) {
  Lookups places([](const GeoPoint&) -> Expected<std::string> {
    return Failure{"连不上 nominatim.openstreetmap.org"};
  });
  const auto results = analyze({photo("素材/IMG_1.jpg", SHENZHEN)}, places.lookup());
  ASSERT_EQ(results.size(), 1u);
  const AnalysisResult& r = results[0];
  EXPECT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.gps_note, "GPS 反查没成功：连不上 nominatim.openstreetmap.org");
  EXPECT_TRUE(near(r.gps, SHENZHEN));
  EXPECT_EQ(r.location, "河边公园");
  EXPECT_EQ(location_source(r), "model");
  EXPECT_EQ(r.proposed_name, "2021-07-04_河边公园_海边日落_IMG_1");
}

TEST_F(PlacePipeline, WithoutALookupTheCoordinatesAreOnlyRecorded) {
  // An empty lookup that were called would throw and end the run.
  const auto results = analyze({photo("素材/IMG_1.jpg", SHENZHEN)}, PlaceLookup{});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].error) << *results[0].error;
  EXPECT_TRUE(near(results[0].gps, SHENZHEN));
  EXPECT_EQ(results[0].gps_note, "");
  EXPECT_EQ(location_source(results[0]), "model");
}

TEST_F(PlacePipeline, TheLookupWaitsBesideTheModelAndHoldsNoSlot) {
  // One request at a time. The first file's lookup answers only once its own
  // request is with the model, and then once the second file has reached the
  // model too: it must run beside the request and wait without a slot.
  const MediaFile first = photo("素材/IMG_1.jpg", SHENZHEN, 64);
  const MediaFile second = photo("素材/IMG_2.jpg", std::nullopt, 80);
  fake.push_generate([] {
    auto reply = FakeReply::answer(REPLY).held();
    reply.for_width = 64;
    return reply;
  }());
  Lookups places([&](const GeoPoint&) -> Expected<std::string> {
    const bool beside = fake.await_open(1);
    fake.release_held();
    const bool freed = test::eventually([&] { return fake.requests("/api/generate").size() == 2; });
    if (!beside) return Failure{"asked before the model request"};
    if (!freed) return Failure{"the other file never reached the model"};
    return std::string("南山区");
  });
  const auto results = analyze({first, second}, places.lookup());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].gps_note, "");
  EXPECT_EQ(results[0].location, "南山区");
  EXPECT_FALSE(results[1].error) << *results[1].error;
}

TEST_F(PlacePipeline, AFileThatFailsLeavesItsLookupWithoutHoldingItsSlot) {
  // EXIF with coordinates and no picture: the lookup starts, the decoding fails.
  test::TiffWriter w;
  const auto gps = w.dir({test::TiffEntry::ascii(1, "N"),
                          {2, test::kTiffRational, {22, 1, 32, 1, 348, 10}},
                          test::TiffEntry::ascii(3, "E"),
                          {4, test::kTiffRational, {114, 1, 3, 1, 2844, 100}}});
  w.set_first_dir(w.dir({test::TiffEntry::longs(34853, {gps})}));
  const std::string app1 = std::string("Exif\0\0", 6) + w.bytes();
  const std::string length{static_cast<char>((app1.size() + 2) >> 8),
                           static_cast<char>((app1.size() + 2) & 0xFF)};
  const MediaFile broken{
      home.file("素材/IMG_1.jpg", "\xFF\xD8\xFF\xE1" + length + app1 + "\xFF\xD9"),
      MediaKind::Photo};
  const MediaFile next = photo("素材/IMG_2.jpg", std::nullopt);
  bool freed = false;
  Lookups places([&](const GeoPoint&) -> Expected<std::string> {
    freed = test::eventually([&] { return fake.requests("/api/generate").size() == 1; });
    return std::string("南山区");
  });
  const auto results = analyze({broken, next}, places.lookup());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].error);
  EXPECT_TRUE(near(results[0].gps, SHENZHEN));
  EXPECT_FALSE(results[1].error) << *results[1].error;
  EXPECT_EQ(places.points().size(), 1u);
  EXPECT_TRUE(freed);
}

TEST_F(PlacePipeline, ARawTakesThePlaceOfThePictureItFollows) {
  Lookups places([](const GeoPoint&) { return std::string("南山区"); });
  const MediaFile jpg = photo("素材/IMG_0001.JPG", SHENZHEN);
  const MediaFile raw{home.file("素材/IMG_0001.dng",
                                test::raw_with_preview(test::still_bytes("testsrc=s=160x120"), 160,
                                                       120, {.date_time = "2021:07:04 18:30:00"})),
                      MediaKind::Photo};
  const auto results = analyze({jpg, raw}, places.lookup());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].follows, jpg.path);
  EXPECT_TRUE(near(results[1].gps, SHENZHEN));
  EXPECT_EQ(results[1].location, "南山区");
  EXPECT_EQ(location_source(results[1]), "gps");
  EXPECT_EQ(places.points().size(), 1u);
  EXPECT_EQ(fake.requests("/api/generate").size(), 1u);
}

}  // namespace
}  // namespace lumbra
