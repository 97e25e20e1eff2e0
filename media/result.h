#pragma once
// The record one analysed file produces, and its JSON view for the page.

#include "contract/capture_time.h"
#include "contract/geo.h"
#include "contract/json.h"
#include "contract/media.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumbra {

struct AnalysisResult {
  std::string path;
  MediaKind kind = MediaKind::Photo;
  std::string date;
  std::optional<std::string> path_place;
  std::string location;
  std::string content;
  std::string proposed_name;
  std::vector<std::string> windows_fixes;
  std::uint32_t frame_count = 0;
  std::uint32_t montage_columns = 1;
  std::uint32_t montage_rows = 1;
  std::string raw;
  std::optional<std::string> error;
  // A camera raw named after the picture taken with it: that picture's path.
  std::optional<std::string> follows;
  // Where the file says it was taken, and why no place came of it when the
  // lookup failed ("GPS 反查没成功：…", else empty).
  std::optional<GeoPoint> gps;
  std::string gps_note;

  // Kept with the record, never sent as such.
  std::string stem;
  std::string model_location;
  std::optional<std::string> gps_place;  // the place looked up for `gps`
  std::optional<CaptureTime> capture_time;
  std::optional<std::vector<std::uint8_t>> montage_jpeg;  // moved into the session on store
};

// "{frames} 帧拼成 {columns}×{rows}" for two or more frames, else empty.
std::string montage_note(const AnalysisResult& result);
// "path", "gps", "model" or "" by which source gave the location.
std::string_view location_source(const AnalysisResult& result);

// The record as the page sees it: twenty-three members in a fixed order, the derived
// ones computed now so that an edited name is reflected at once.
Json result_view(const AnalysisResult& result, std::uint64_t index);

}  // namespace lumbra
