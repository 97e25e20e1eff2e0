#include "media/result.h"

#include "contract/path_text.h"
#include "contract/text.h"

#include <fmt/format.h>

namespace lumbra {

std::string montage_note(const AnalysisResult& r) {
  if (r.frame_count < 2) return {};
  return fmt::format("{} 帧拼成 {}×{}", r.frame_count, r.montage_columns, r.montage_rows);
}

std::string_view location_source(const AnalysisResult& r) {
  if (r.path_place) return "path";
  if (r.gps_place) return "gps";
  if (!r.model_location.empty()) return "model";
  return "";
}

Json result_view(const AnalysisResult& r, std::uint64_t index) {
  // Shown to people; `path` stays the exact identity.
  const std::string file_name = readable_path_text(last_segment(r.path));
  const std::string proposed_file = proposed_file_name(r.proposed_name, r.path);
  Json j = json_object(23);
  j["index"] = index;
  j["path"] = r.path;
  j["fileName"] = file_name;
  j["kind"] = kind_name(r.kind);
  j["kindLabel"] = kind_label(r.kind);
  j["date"] = r.date;
  j["pathPlace"] = r.path_place ? Json(*r.path_place) : Json(nullptr);
  j["location"] = r.location;
  j["locationSource"] = location_source(r);
  j["content"] = r.content;
  j["proposedName"] = r.proposed_name;
  j["proposedFileName"] = proposed_file;
  j["windowsFixes"] = r.windows_fixes;
  j["frameCount"] = r.frame_count;
  j["montageColumns"] = r.montage_columns;
  j["montageRows"] = r.montage_rows;
  j["montageNote"] = montage_note(r);
  j["raw"] = r.raw;
  j["error"] = r.error ? Json(*r.error) : Json(nullptr);
  // By the bytes a rename would write and the name has now: a GBK "海边.jpg" is
  // shown as the proposal "海边.jpg" reads, yet renaming it changes its name.
  j["changed"] = name_changed(r.proposed_name, path_text_bytes(proposed_file),
                              path_text_bytes(last_segment(r.path)));
  j["follows"] = r.follows ? Json(*r.follows) : Json(nullptr);
  j["gps"] = r.gps ? Json{{"lat", r.gps->lat}, {"lon", r.gps->lon}} : Json(nullptr);
  j["gpsNote"] = r.gps_note;
  return j;
}

}  // namespace lumbra
