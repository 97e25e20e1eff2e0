/*
 * Checks that result_view turns an AnalysisResult and its list index into the JSON record. It
 * covers a fixed key order for a default result and the members derived from others: label,
 * montage note, file name, changed flag and location source. It also checks how folder, GPS and
 * model places rank.
 */
#include "media/result.h"

#include <gtest/gtest.h>

namespace lumbra {
namespace {

TEST(ResultRecord, DefaultsInOrder) {
  AnalysisResult r;
  r.kind = MediaKind::Video;
  // The records are compared as compact text, so key order matters as much as values; unset
  // optional members come out null and the montage grid defaults to 1×1.
  EXPECT_EQ(dump_compact(result_view(r, 3)),
            R"({"index":3,"path":"","fileName":"","kind":"video",)"
            R"("kindLabel":"视频","date":"","pathPlace":null,"location":"","locationSource":"",)"
            R"("content":"","proposedName":"","proposedFileName":"","windowsFixes":[],)"
            R"("frameCount":0,"montageColumns":1,"montageRows":1,"montageNote":"","raw":"",)"
            R"("error":null,"changed":false,"follows":null,"gps":null,"gpsNote":""})");
}

TEST(ResultRecord, DerivedMembers) {
  AnalysisResult r;
  r.path = "/clips/海边.MP4";
  r.kind = MediaKind::Photo;
  r.proposed_name = "海边";
  r.frame_count = 4;
  r.montage_columns = 2;
  r.montage_rows = 2;
  r.model_location = "河边";
  Json v = result_view(r, 0);
  EXPECT_EQ(v["kindLabel"], "照片");
  EXPECT_EQ(v["montageNote"], "4 帧拼成 2×2");
  EXPECT_EQ(v["locationSource"], "model");
  // The proposed name takes the path's extension in lower case: "海边" plus ".MP4" gives "海边.mp4".
  EXPECT_EQ(v["proposedFileName"], "海边.mp4");
  EXPECT_EQ(v["changed"], true);  // the extension's case differs

  r.path = "/clips/海边.mp4";
  r.path_place = "上里古镇";
  r.frame_count = 1;
  v = result_view(r, 7);
  EXPECT_EQ(v["changed"], false);
  EXPECT_EQ(v["locationSource"], "path");
  EXPECT_EQ(v["pathPlace"], "上里古镇");
  // With a single frame there is no montage, so the note is empty.
  EXPECT_EQ(v["montageNote"], "");
  EXPECT_EQ(v["index"], 7);
}

TEST(ResultRecord, PlacesFromCoordinates) {
  AnalysisResult r;
  r.model_location = "河边";
  r.gps = GeoPoint{-33.8688, 151.2093};
  r.gps_place = "悉尼";
  Json v = result_view(r, 0);
  EXPECT_EQ(dump_compact(v["gps"]), R"({"lat":-33.8688,"lon":151.2093})");
  EXPECT_EQ(v["locationSource"], "gps");

  // The folder place still comes first; a failed lookup leaves only its note.
  r.path_place = "上里古镇";
  EXPECT_EQ(result_view(r, 0)["locationSource"], "path");
  r.path_place.reset();
  r.gps_place.reset();
  r.gps_note = "GPS 反查没成功：请求超时";
  v = result_view(r, 0);
  EXPECT_EQ(v["locationSource"], "model");
  EXPECT_EQ(v["gpsNote"], "GPS 反查没成功：请求超时");
}

}  // namespace
}  // namespace lumbra
