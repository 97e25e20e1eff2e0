#include "media/gps.h"

#include "contract/path_text.h"
#include "contract/unicode.h"
#include "media/metadata.h"
#include "platform/fs.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace lumbra {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Digits with an optional fraction at `pos`, moving past them.
std::optional<std::string_view> unsigned_number(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  if (pos == start) return std::nullopt;
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t fraction = ++pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    if (pos == fraction) return std::nullopt;
  }
  return text.substr(start, pos - start);
}

// NaN for a run of digits too long for a double, so it is no usable point.
double to_double(std::string_view digits) {
  double value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return ec == std::errc() ? value : std::numeric_limits<double>::quiet_NaN();
}

// A number with an optional sign at `pos`, moving past it.
std::optional<double> signed_number(std::string_view text, std::size_t& pos) {
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  const auto digits = unsigned_number(text, pos);
  if (!digits) return std::nullopt;
  const double value = to_double(*digits);
  return negative ? -value : value;
}

void skip_spaces(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
}

// ---------------------------------------------------------------------------
// ISO 6709

// One signed coordinate whose whole degrees take up to `width` digits (2 for
// a latitude, 3 for a longitude). Two more digits are minutes, four more are
// minutes and seconds; the fraction belongs to the last of them.
std::optional<double> iso6709_coordinate(std::string_view text, std::size_t& pos,
                                         std::size_t width) {
  if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
  const bool negative = text[pos++] == '-';
  const auto digits = unsigned_number(text, pos);
  if (!digits) return std::nullopt;
  const std::size_t whole = std::min(digits->find('.'), digits->size());
  const double value = to_double(*digits);
  double degrees = 0;
  if (whole <= width) {
    degrees = value;
  } else if (whole == width + 2) {
    const double d = std::floor(value / 100);
    const double minutes = value - d * 100;
    if (minutes >= 60) return std::nullopt;
    degrees = d + minutes / 60;
  } else if (whole == width + 4) {
    const double d = std::floor(value / 10000);
    const double m = std::floor((value - d * 10000) / 100);
    const double seconds = value - d * 10000 - m * 100;
    if (m >= 60 || seconds >= 60) return std::nullopt;
    degrees = d + m / 60 + seconds / 3600;
  } else {
    return std::nullopt;
  }
  return negative ? -degrees : degrees;
}

// ---------------------------------------------------------------------------
// Drone subtitles

// The coordinates named in one subtitle, each the first of its kind.
struct Found {
  std::optional<double> lat, lon;
};

enum class Label { None, Latitude, Longitude, Gps };

Label label_of(std::string_view word) {
  std::string lowered(word);
  for (char& c : lowered) c = lower(c);
  // "longtitude" is how several drones spell it.
  if (lowered == "latitude" || lowered == "lat") return Label::Latitude;
  if (lowered == "longitude" || lowered == "longtitude" || lowered == "lon")
    return Label::Longitude;
  if (lowered == "gps") return Label::Gps;
  return Label::None;
}

// "GPS(114.0579,22.5430,23)" after the word: longitude first.
void read_gps_call(std::string_view line, std::size_t pos, Found& found) {
  skip_spaces(line, pos);
  if (pos >= line.size() || line[pos++] != '(') return;
  skip_spaces(line, pos);
  const auto lon = signed_number(line, pos);
  skip_spaces(line, pos);
  if (!lon || pos >= line.size() || line[pos++] != ',') return;
  skip_spaces(line, pos);
  const auto lat = signed_number(line, pos);
  if (!lat) return;
  found.lat = lat;
  found.lon = lon;
}

// "[latitude: 22.543000]" after the word: the number after the colon.
std::optional<double> read_labelled(std::string_view line, std::size_t pos) {
  skip_spaces(line, pos);
  if (pos >= line.size() || line[pos++] != ':') return std::nullopt;
  skip_spaces(line, pos);
  return signed_number(line, pos);
}

void scan_line(std::string_view line, Found& found) {
  for (std::size_t pos = 0; pos < line.size();) {
    // Whole words only: "rel_alt" holds no "lat".
    const bool starts =
        is_letter(line[pos]) && (pos == 0 || !(is_letter(line[pos - 1]) ||
                                               is_digit(line[pos - 1]) || line[pos - 1] == '_'));
    if (!starts) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    while (pos < line.size() && is_letter(line[pos])) ++pos;
    switch (label_of(line.substr(start, pos - start))) {
      case Label::Gps:
        if (!found.lat) read_gps_call(line, pos, found);
        break;
      case Label::Latitude:
        if (!found.lat) found.lat = read_labelled(line, pos);
        break;
      case Label::Longitude:
        if (!found.lon) found.lon = read_labelled(line, pos);
        break;
      case Label::None:
        break;
    }
  }
}

std::optional<GeoPoint> usable(const Found& found) {
  if (!found.lat || !found.lon) return std::nullopt;
  const GeoPoint point{*found.lat, *found.lon};
  if (!usable_point(point)) return std::nullopt;
  return point;
}

// A subtitle file cut at the read limit ends at its last complete subtitle.
std::string_view whole_subtitles(std::string_view text) {
  for (const std::string_view gap : {std::string_view("\n\n"), std::string_view("\n\r\n")}) {
    const auto at = text.rfind(gap);
    if (at != std::string_view::npos) return text.substr(0, at + 1);
  }
  return {};
}

}  // namespace

std::optional<GeoPoint> parse_iso6709(std::string_view text) {
  text = unicode::trim_white_space(text);
  std::size_t pos = 0;
  const auto lat = iso6709_coordinate(text, pos, 2);
  const auto lon = iso6709_coordinate(text, pos, 3);
  if (!lat || !lon) return std::nullopt;
  // An altitude may follow, then a reference system, then the closing "/".
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-') && !signed_number(text, pos))
    return std::nullopt;
  if (text.substr(pos).starts_with("CRS")) pos = std::min(text.find('/', pos), text.size());
  if (pos < text.size() && text[pos] == '/') ++pos;
  if (pos != text.size()) return std::nullopt;
  const GeoPoint point{*lat, *lon};
  if (!usable_point(point)) return std::nullopt;
  return point;
}

std::optional<GeoPoint> first_srt_point(std::string_view text) {
  // Subtitles are separated by blank lines; both numbers must come from one.
  Found found;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (unicode::trim_white_space(line).empty()) {
      found = {};
      continue;
    }
    scan_line(line, found);
    // Before a fix, drones write zeros: the next subtitle may have one.
    if (found.lat && found.lon) {
      if (const auto point = usable(found)) return point;
      found = {};
    }
  }
  return std::nullopt;
}

std::optional<GeoPoint> point_from_probe(const std::optional<Json>& probe) {
  if (!probe) return std::nullopt;
  for (const Json* tags : probe_tag_objects(*probe)) {
    for (const std::string_view key : VIDEO_LOCATION_TAGS) {
      const auto it = tags->find(std::string(key));
      if (it == tags->end() || !it->is_string()) continue;
      if (auto point = parse_iso6709(it->get_ref<const std::string&>())) return point;
    }
  }
  return std::nullopt;
}

std::optional<GeoPoint> srt_companion_point(const std::string& video) {
  const std::size_t name = video.size() - name_after_last_separator(video).size();
  const std::size_t dot = video.rfind('.');
  const std::string stem =
      dot != std::string::npos && dot > name ? video.substr(0, dot + 1) : video + '.';
  // Every case of "srt": cameras and copies between systems write any of them.
  for (unsigned upper = 0; upper < 8; ++upper) {
    std::string path = stem;
    for (unsigned k = 0; k < 3; ++k) {
      const char c = "srt"[k];
      path += (upper >> k & 1) ? static_cast<char>(c - 'a' + 'A') : c;
    }
    const auto text = platform::read_regular_head(platform::os_native(path), SRT_READ_LIMIT);
    if (!text) continue;
    const std::string_view read =
        text->size() == SRT_READ_LIMIT ? whole_subtitles(*text) : std::string_view(*text);
    return first_srt_point(read);
  }
  return std::nullopt;
}

std::optional<GeoPoint> video_point(const std::string& video, const std::optional<Json>& probe) {
  if (auto point = point_from_probe(probe)) return point;
  return srt_companion_point(video);
}

}  // namespace lumbra
