#pragma once
// Capture dates and video durations: EXIF read straight from the file,
// ffprobe's JSON report, and the file's own creation time.

#include "contract/capture_time.h"
#include "contract/expected.h"
#include "contract/json.h"
#include "media/exif.h"
#include "platform/local_time.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumbra {

inline constexpr std::array<std::string_view, 4> VIDEO_DATE_TAGS = {
    "creation_time", "date", "com.apple.quicktime.creationdate", "creationdate"};

inline constexpr const char* DURATION_ERROR = "无法读取视频时长（编码不支持或文件损坏）";

// ffprobe -v quiet -print_format json -show_format -show_streams {path}; none
// when ffprobe is missing, fails or prints something that is not JSON.
std::optional<Json> probe_media(const std::string& path);

// From a probe document already read (the analysis probes a file once).
Expected<double> duration_from_probe(const std::optional<Json>& probe);
std::optional<CaptureTime> video_time_from_probe(const std::optional<Json>& probe);
std::optional<CaptureTime> photo_time_from_probe(const std::optional<Json>& probe);
// The tag objects of a report: the format's first, then each stream's in order.
std::vector<const Json*> probe_tag_objects(const Json& probe);

Expected<double> video_duration(const std::string& path);  // seconds
std::optional<CaptureTime> video_capture_time(const std::string& path);
std::optional<CaptureTime> photo_capture_time(const std::string& path);
// The time the photo itself records (EXIF, else the probe's tags), never the
// file's: copies made in one go share that, whatever they show.
std::optional<CaptureTime> recorded_photo_time(const std::string& path);
// The two above with the photo's EXIF block already read, so that one read
// gives both its date and its place.
std::optional<CaptureTime> recorded_photo_time(const std::string& path,
                                               const std::optional<ExifInfo>& exif);
std::optional<CaptureTime> photo_capture_time(const std::string& path,
                                              const std::optional<ExifInfo>& exif);

std::optional<CaptureTime> parse_date_text(std::string_view text);
std::optional<CaptureTime> parse_exif_date_text(std::string_view text);
std::optional<CaptureTime> file_creation_time(const std::string& path);

// Dates are read in the zones platform/local_time.h knows.
using platform::local_zone;
using platform::Zone;
using platform::zone_for_tz;

// The date operations above with the zone passed in, so they can be checked
// against zones with daylight saving whatever the machine's own zone is.
std::optional<CaptureTime> parse_date_text(std::string_view text, const Zone& zone);
std::optional<CaptureTime> parse_exif_date_text(std::string_view text, const Zone& zone);
std::optional<CaptureTime> video_time_from_probe(const std::optional<Json>& probe,
                                                 const Zone& zone);
std::optional<CaptureTime> photo_time_from_probe(const std::optional<Json>& probe,
                                                 const Zone& zone);
std::optional<CaptureTime> file_creation_time(const std::string& path, const Zone& zone);

}  // namespace lumbra
