// Photo files and ffprobe reports come from anywhere: any bytes must give an
// answer or nothing, never a crash, and a point read from them is always a
// usable one. The same bytes also go through the date readers, in a zone with
// daylight saving so gaps and overlaps are reached.

#include "contract/json.h"
#include "media/exif.h"
#include "media/gps.h"
#include "media/metadata.h"

#include <date/tz.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check_date(const std::optional<lumbra::CaptureTime>& time) {
  // No zone on earth is a day away from UTC.
  if (time &&
      (time->utc_offset > std::chrono::hours{24} || time->utc_offset < -std::chrono::hours{24}))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const date::time_zone* const new_york = date::locate_zone("America/New_York");
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (const auto info = lumbra::read_exif_bytes(bytes)) {
    if (info->taken_text) check_date(lumbra::parse_exif_date_text(*info->taken_text, new_york));
    if (info->datetime_text)
      check_date(lumbra::parse_exif_date_text(*info->datetime_text, new_york));
    if (info->gps && !lumbra::usable_point(*info->gps)) std::abort();
  }

  if (size <= 256) {
    check_date(lumbra::parse_date_text(bytes, new_york));
    check_date(lumbra::parse_exif_date_text(bytes, new_york));
    check_date(lumbra::parse_date_text(bytes, nullptr));
  }

  if (const auto probe = lumbra::read_json(bytes, false)) {
    (void)lumbra::duration_from_probe(probe.value);
    check_date(lumbra::video_time_from_probe(probe.value, new_york));
    check_date(lumbra::photo_time_from_probe(probe.value, new_york));
    if (const auto point = lumbra::point_from_probe(probe.value);
        point && !lumbra::usable_point(*point))
      std::abort();
  }
  return 0;
}
