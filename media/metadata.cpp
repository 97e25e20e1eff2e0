/*
 * Reads capture times and video durations for media files. Date texts go through a small cursor
 * into fields, become a local wall-clock time, and are paired with the UTC offset the zone gives,
 * either at a known instant or at that wall clock. A photo's time comes from EXIF's taken text,
 * then its datetime text, then probe tags whose key holds "date", and finally the file's birth
 * time. A video's time comes from the VIDEO_DATE_TAGS of the probe report, then the birth time.
 * ffprobe's report can be read once and passed to each `_from_probe` function.
 */
#include "media/metadata.h"

#include "contract/unicode.h"
#include "media/tools.h"
#include "platform/file_times.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace lumbra {

namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// ---------------------------------------------------------------------------
// Time zones

CaptureTime at_instant(date::sys_time<microseconds> instant, const Zone& zone) {
  // The offset is looked up at the instant floored to whole seconds, while the local time keeps
  // the microseconds: 12:00:00.5 UTC in a +08:00 zone gives 20:00:00.5 with an 8-hour offset.
  const seconds offset = platform::utc_offset_at(zone, std::chrono::floor<seconds>(instant));
  return {date::local_time<microseconds>{instant.time_since_epoch() + offset}, offset};
}

std::optional<CaptureTime> at_wall_clock(date::local_time<microseconds> local, const Zone& zone) {
  // When the platform gives no offset for this wall clock in this zone, the text yields no capture
  // time at all.
  const auto offset = platform::utc_offset_of_wall_clock(zone, std::chrono::floor<seconds>(local));
  if (!offset) return std::nullopt;
  return CaptureTime{local, *offset};
}

// ---------------------------------------------------------------------------
// Date texts

struct Fields {
  // The year is an int because date::year takes one. Fields that are never read stay zero, so a
  // text without seconds means second 0.
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  microseconds fraction{0};
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }

  bool literal(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool one_of(std::string_view chars, char* which = nullptr) {
    if (pos_ < text_.size() && chars.find(text_[pos_]) != std::string_view::npos) {
      if (which) *which = text_[pos_];
      ++pos_;
      return true;
    }
    return false;
  }

  // Between `min` and `max` ASCII digits, as many as there are.
  template <typename T>
  bool number(std::size_t min, std::size_t max, T& out) {
    // Reads greedily up to `max` digits. Fewer than `min` leaves the cursor where it was. With max
    // 2 on "123" it takes 12 and leaves "3", which then fails the next literal.
    std::size_t n = 0;
    T value = 0;
    while (n < max && pos_ + n < text_.size() && is_digit(text_[pos_ + n])) {
      value = static_cast<T>(value * 10 + (text_[pos_ + n] - '0'));
      ++n;
    }
    if (n < min) return false;
    pos_ += n;
    out = value;
    return true;
  }

  // One or more digits after a ".", kept to the microsecond.
  bool fraction(microseconds& out) {
    std::int64_t micros = 0;
    std::size_t n = 0;
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      // Digits past the sixth are consumed but dropped, so the fraction is cut rather than
      // rounded.
      if (n < 6) micros = micros * 10 + (text_[pos_] - '0');
      ++n;
      ++pos_;
    }
    if (n == 0) return false;
    // Pads short runs to microseconds: ".5" reads 5, then becomes 500000 µs.
    for (std::size_t i = n; i < 6; ++i) micros *= 10;
    out = microseconds(micros);
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<date::local_time<microseconds>> to_local(const Fields& f) {
  const date::year_month_day ymd{date::year{f.year}, date::month{f.month}, date::day{f.day}};
  // ok() rejects dates such as February 30. A second of 60 is let through here for leap seconds.
  if (!ymd.ok() || f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  // A leap second is held as the last second of its minute, so the date and
  // minute stay as written.
  const unsigned second = std::min(f.second, 59u);
  // The fraction is added after the clamp, so "23:59:60.5" becomes 23:59:59.5 of the same day.
  return date::local_days{ymd} + std::chrono::hours{f.hour} + std::chrono::minutes{f.minute} +
         seconds{second} + f.fraction;
}

// `sep` is the character between the date and the time; `with_seconds` adds ":%S".
std::optional<date::local_time<microseconds>> read_wall_clock(std::string_view text, char date_sep,
                                                              char sep, bool with_seconds) {
  // Widths are loose: "2024:5:6 7:08" reads with date_sep ':', sep ' ' and no seconds. No fraction
  // is accepted here.
  Cursor c(text);
  Fields f;
  if (!c.number(1, 4, f.year) || !c.literal(date_sep) || !c.number(1, 2, f.month) ||
      !c.literal(date_sep) || !c.number(1, 2, f.day) || !c.literal(sep) ||
      !c.number(1, 2, f.hour) || !c.literal(':') || !c.number(1, 2, f.minute))
    return std::nullopt;
  if (with_seconds && (!c.literal(':') || !c.number(1, 2, f.second))) return std::nullopt;
  // Any text left after the last field rejects the whole text.
  if (!c.done()) return std::nullopt;
  return to_local(f);
}

std::optional<date::sys_time<microseconds>> read_rfc3339(std::string_view text) {
  Cursor c(text);
  Fields f;
  // Field widths are exact here, and the date and time may be split by 'T', 't' or a space.
  if (!c.number(4, 4, f.year) || !c.literal('-') || !c.number(2, 2, f.month) || !c.literal('-') ||
      !c.number(2, 2, f.day) || !c.one_of("Tt ") || !c.number(2, 2, f.hour) || !c.literal(':') ||
      !c.number(2, 2, f.minute) || !c.literal(':') || !c.number(2, 2, f.second))
    return std::nullopt;
  // A "." must be followed by at least one digit.
  if (c.literal('.') && !c.fraction(f.fraction)) return std::nullopt;
  seconds offset{0};
  char sign = 0;
  if (c.one_of("+-", &sign)) {
    unsigned hours = 0, minutes = 0;
    if (!c.number(2, 2, hours) || !c.literal(':') || !c.number(2, 2, minutes) || hours > 23 ||
        minutes > 59)
      return std::nullopt;
    offset = std::chrono::hours{hours} + std::chrono::minutes{minutes};
    if (sign == '-') offset = -offset;
  } else if (!c.one_of("Zz")) {
    return std::nullopt;
  }
  if (!c.done()) return std::nullopt;
  const auto local = to_local(f);
  if (!local) return std::nullopt;
  // Subtracting the offset gives UTC: "2024-01-01T08:00:00+08:00" is local 08:00 minus 8 hours,
  // which is 00:00 UTC.
  return date::sys_time<microseconds>{local->time_since_epoch() - offset};
}

// Zoned texts are read to the millisecond: longer fraction runs are cut first.
std::string shorten_fraction(std::string_view text) {
  // Only the first "." is looked at. "12:00:00.123456Z" has a run of 6, so it keeps ".123" and
  // appends "Z". Runs of 3 or fewer come back unchanged.
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::string(text);
  std::size_t run = 0;
  while (dot + 1 + run < text.size() && is_digit(text[dot + 1 + run])) ++run;
  if (run < 4) return std::string(text);
  std::string out(text.substr(0, dot + 4));
  out.append(text.substr(dot + 1 + run));
  return out;
}

// ---------------------------------------------------------------------------
// Probe documents

const Json* member(const Json& object, const char* key) {
  // A non-object gives null, so lookups can be chained on any JSON kind without checks.
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The "tags" object of an element, or null.
const Json* tags_of(const Json& element) {
  const Json* tags = member(element, "tags");
  return tags && tags->is_object() ? tags : nullptr;
}

std::optional<double> read_decimal(std::string_view text) {
  // A leading "+" is a valid decimal number, though from_chars refuses it.
  if (!text.empty() && text.front() == '+' && text.size() > 1 && text[1] != '-' && text[1] != '+')
    text.remove_prefix(1);
  double value = 0;
  // from_chars must consume the whole text, so "1.5s" or "12 " is refused.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<CaptureTime> parse_date_text(std::string_view text, const Zone& zone) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  const std::string shortened = shorten_fraction(trimmed);
  // The shortest RFC 3339 shape, "YYYY-MM-DDTHH:MM:SSZ", is 20 bytes. Shorter texts skip straight
  // to the wall-clock shapes.
  if (shortened.size() > 18)
    if (const auto instant = read_rfc3339(shortened)) return at_instant(*instant, zone);
  // The wall-clock shapes are read from the trimmed text, not the shortened one, and require
  // seconds. A zoneless text with a fraction therefore matches neither reader.
  for (const char sep : {'T', ' '})
    if (const auto local = read_wall_clock(trimmed, '-', sep, true))
      return at_wall_clock(*local, zone);
  return std::nullopt;
}

std::optional<CaptureTime> parse_exif_date_text(std::string_view text, const Zone& zone) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  // The EXIF shape "YYYY:MM:DD HH:MM:SS" is tried first, then the same without seconds, then every
  // shape parse_date_text accepts.
  for (const bool with_seconds : {true, false})
    if (const auto local = read_wall_clock(trimmed, ':', ' ', with_seconds))
      return at_wall_clock(*local, zone);
  return parse_date_text(trimmed, zone);
}

// The overloads without a zone use the machine's zone from local_zone().
std::optional<CaptureTime> parse_date_text(std::string_view text) {
  return parse_date_text(text, local_zone());
}

std::optional<CaptureTime> parse_exif_date_text(std::string_view text) {
  return parse_exif_date_text(text, local_zone());
}

std::optional<CaptureTime> file_creation_time(const std::string& path, const Zone& zone) {
  // There is no time when the platform reports no birth time for the path.
  const auto born = platform::birth_time(platform::os_native(path));
  if (!born) return std::nullopt;
  return at_instant(std::chrono::floor<microseconds>(*born), zone);
}

std::optional<CaptureTime> file_creation_time(const std::string& path) {
  return file_creation_time(path, local_zone());
}

std::optional<Json> probe_media(const std::string& path) {
  const auto ffprobe = locate_tool(ToolKind::Ffprobe);
  // There is no probe when the tool cannot be found or refuse_special_file holds for the path.
  if (!ffprobe || refuse_special_file(path)) return std::nullopt;
  // "-pattern_type none": a photo named "IMG_%03d.jpg" is that one file.
  const auto run =
      run_tool(*ffprobe, {"-v", "quiet", "-pattern_type", "none", "-print_format", "json",
                          "-show_format", "-show_streams", file_argument(path)});
  if (!run) return std::nullopt;
  // Duplicate keys are not refused, so a report that repeats a key still parses.
  auto parsed = read_json(run->out, /*reject_duplicate_keys=*/false);
  if (!parsed) return std::nullopt;
  return std::move(parsed.value);
}

// Elements whose "tags" is missing or not an object are skipped, so the vector may be empty.
std::vector<const Json*> probe_tag_objects(const Json& probe) {
  std::vector<const Json*> out;
  if (const Json* format = member(probe, "format"))
    if (const Json* tags = tags_of(*format)) out.push_back(tags);
  if (const Json* streams = member(probe, "streams"); streams && streams->is_array())
    for (const Json& stream : *streams)
      if (const Json* tags = tags_of(stream)) out.push_back(tags);
  return out;
}

Expected<double> duration_from_probe(const std::optional<Json>& probe) {
  // The duration must be a JSON string holding a decimal that is finite and above zero. A zero, a
  // negative value or a non-numeric text all give DURATION_ERROR.
  if (probe)
    if (const Json* format = member(*probe, "format"))
      if (const Json* duration = member(*format, "duration"); duration && duration->is_string())
        if (const auto seconds = read_decimal(duration->get_ref<const std::string&>());
            seconds && std::isfinite(*seconds) && *seconds > 0)
          return *seconds;
  return Failure{DURATION_ERROR};
}

std::optional<CaptureTime> video_time_from_probe(const std::optional<Json>& probe,
                                                 const Zone& zone) {
  if (!probe) return std::nullopt;
  // The first tag object with any parseable key wins. Within an object, keys are tried in
  // VIDEO_DATE_TAGS order, and a tag whose text does not parse is skipped rather than fatal.
  for (const Json* tags : probe_tag_objects(*probe)) {
    for (const std::string_view key : VIDEO_DATE_TAGS) {
      const auto it = tags->find(std::string(key));
      if (it == tags->end() || !it->is_string()) continue;
      if (auto time = parse_date_text(it->get_ref<const std::string&>(), zone)) return time;
    }
  }
  return std::nullopt;
}

std::optional<CaptureTime> video_time_from_probe(const std::optional<Json>& probe) {
  return video_time_from_probe(probe, local_zone());
}

std::optional<CaptureTime> photo_time_from_probe(const std::optional<Json>& probe,
                                                 const Zone& zone) {
  if (!probe) return std::nullopt;
  for (const Json* tags : probe_tag_objects(*probe)) {
    // The document keeps the file's key order; candidates go by key bytes.
    std::vector<std::pair<std::string_view, const std::string*>> candidates;
    for (auto it = tags->begin(); it != tags->end(); ++it) {
      if (!it->is_string()) continue;
      // ASCII lowering is enough: no other letter lowers to one of "date".
      std::string lower = it.key();
      for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (lower.find("date") != std::string::npos)
        candidates.emplace_back(it.key(), &it->get_ref<const std::string&>());
    }
    // Pairs compare by key first. Upper-case bytes sort before lower-case ones, so "DateTime" is
    // tried before "creation_date".
    std::sort(candidates.begin(), candidates.end());
    for (const auto& candidate : candidates)
      if (auto time = parse_exif_date_text(*candidate.second, zone)) return time;
  }
  return std::nullopt;
}

std::optional<CaptureTime> photo_time_from_probe(const std::optional<Json>& probe) {
  return photo_time_from_probe(probe, local_zone());
}

Expected<double> video_duration(const std::string& path) {
  return duration_from_probe(probe_media(path));
}

std::optional<CaptureTime> video_capture_time(const std::string& path) {
  // When no tag yields a time, the file's birth time is used.
  if (auto time = video_time_from_probe(probe_media(path))) return time;
  return file_creation_time(path);
}

std::optional<CaptureTime> recorded_photo_time(const std::string& path,
                                               const std::optional<ExifInfo>& exif) {
  if (exif) {
    // taken_text is preferred over datetime_text. When neither parses, the probe is run, and only
    // then.
    if (exif->taken_text)
      if (auto time = parse_exif_date_text(*exif->taken_text)) return time;
    if (exif->datetime_text)
      if (auto time = parse_exif_date_text(*exif->datetime_text)) return time;
  }
  return photo_time_from_probe(probe_media(path));
}

std::optional<CaptureTime> recorded_photo_time(const std::string& path) {
  return recorded_photo_time(path, read_exif(path));
}

std::optional<CaptureTime> photo_capture_time(const std::string& path,
                                              const std::optional<ExifInfo>& exif) {
  // Unlike recorded_photo_time, this falls back to the file's birth time as the last resort.
  if (auto time = recorded_photo_time(path, exif)) return time;
  return file_creation_time(path);
}

std::optional<CaptureTime> photo_capture_time(const std::string& path) {
  return photo_capture_time(path, read_exif(path));
}

}  // namespace lumbra
