#pragma once
// Where a clip was recorded: the location tags ffprobe reports (ISO 6709
// text), else the first fix in the subtitle file a drone writes beside it.
// Photos carry theirs in EXIF (media/exif.h).

#include "contract/geo.h"
#include "contract/json.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumbra {

// The tags read, in this order, on the format and then on each stream.
inline constexpr std::string_view VIDEO_LOCATION_TAGS[] = {"com.apple.quicktime.location.ISO6709",
                                                           "location", "location-eng"};

// "+22.5430+114.0579/", with an altitude ("+22.5430+114.0579+012.345/") or in
// degrees and minutes ("+2232.58+11403.474/") or degrees, minutes and seconds
// ("+223234.8+1140328.4/"); none for anything else.
std::optional<GeoPoint> parse_iso6709(std::string_view text);

// The first usable point in a drone's subtitle text: "GPS(lon,lat,alt)", or
// "[latitude: …] [longitude: …]" and its spellings, within one subtitle.
std::optional<GeoPoint> first_srt_point(std::string_view text);

// From a probe document already read: the first usable location tag.
std::optional<GeoPoint> point_from_probe(const std::optional<Json>& probe);

// The first point in the ".srt" beside a clip (same folder and stem, the
// extension in any case), reading at most SRT_READ_LIMIT bytes of it.
std::optional<GeoPoint> srt_companion_point(const std::string& video);
inline constexpr std::size_t SRT_READ_LIMIT = 1048576;

// The clip's tags first: they are the camera's own, a subtitle file may be
// any clip's.
std::optional<GeoPoint> video_point(const std::string& video, const std::optional<Json>& probe);

}  // namespace lumbra
