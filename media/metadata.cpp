#include "media/metadata.h"

#include "media/tiff_bytes.h"

#include "contract/unicode.h"
#include "media/heif.h"
#include "media/tools.h"
#include "platform/file_times.h"

#include <date/tz.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <utility>
#include <vector>

namespace lumbra {

namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// ---------------------------------------------------------------------------
// Time zones

CaptureTime at_instant(date::sys_time<microseconds> instant, const Zone& zone) {
  seconds offset{0};
  const auto whole = std::chrono::floor<seconds>(instant);
  if (zone.c_library) {
    const std::time_t t = whole.time_since_epoch().count();
    std::tm local{};
    if (::localtime_r(&t, &local)) offset = seconds{local.tm_gmtoff};
  } else if (zone.database) {
    offset = zone.database->get_info(whole).offset;
  }
  return {date::local_time<microseconds>{instant.time_since_epoch() + offset}, offset};
}

// The C library's answer for a wall-clock time: each reading of it (summer
// time or not) that converts back to the same clock is a real instant.
std::optional<CaptureTime> c_library_wall_clock(date::local_time<microseconds> local) {
  const auto whole = std::chrono::floor<seconds>(local);
  const auto day = std::chrono::floor<date::days>(whole);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<seconds> clock{whole - day};
  std::tm wanted{};
  wanted.tm_year = static_cast<int>(ymd.year()) - 1900;
  wanted.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  wanted.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  wanted.tm_hour = static_cast<int>(clock.hours().count());
  wanted.tm_min = static_cast<int>(clock.minutes().count());
  wanted.tm_sec = static_cast<int>(clock.seconds().count());
  std::optional<std::pair<std::time_t, long>> first;
  for (const int dst : {1, 0}) {
    std::tm probe = wanted;
    probe.tm_isdst = dst;
    const std::time_t t = std::mktime(&probe);
    std::tm back{};
    if (!::localtime_r(&t, &back)) continue;
    if (back.tm_year != wanted.tm_year || back.tm_mon != wanted.tm_mon ||
        back.tm_mday != wanted.tm_mday || back.tm_hour != wanted.tm_hour ||
        back.tm_min != wanted.tm_min || back.tm_sec != wanted.tm_sec)
      continue;
    // The clock went back: the first pass of this hour is the earlier instant.
    if (!first || t < first->first) first = std::pair{t, back.tm_gmtoff};
  }
  if (!first) return std::nullopt;
  return CaptureTime{local, seconds{first->second}};
}

std::optional<CaptureTime> at_wall_clock(date::local_time<microseconds> local, const Zone& zone) {
  if (zone.c_library) return c_library_wall_clock(local);
  if (!zone.database) return CaptureTime{local, seconds{0}};
  const auto info = zone.database->get_info(std::chrono::floor<seconds>(local));
  switch (info.result) {
    case date::local_info::unique:
      return CaptureTime{local, info.first.offset};
    case date::local_info::ambiguous:
      // The clock went back: the first pass of this hour is the earlier instant.
      return CaptureTime{local, info.first.offset};
    case date::local_info::nonexistent:
      break;
  }
  return std::nullopt;
}

bool is_digit(char c);

// A POSIX rule: a name of three or more letters (or <…> quoted) and an offset,
// then anything the C library makes of summer time ("CST-8", "EST5EDT,M3.2.0,M11.1.0").
bool is_posix_rule(std::string_view tz) {
  std::size_t pos = 0;
  if (!tz.empty() && tz.front() == '<') {
    const auto close = tz.find('>');
    if (close == std::string_view::npos || close < 4) return false;
    pos = close + 1;
  } else {
    while (pos < tz.size() &&
           ((tz[pos] >= 'A' && tz[pos] <= 'Z') || (tz[pos] >= 'a' && tz[pos] <= 'z')))
      ++pos;
    if (pos < 3) return false;
  }
  if (pos < tz.size() && (tz[pos] == '+' || tz[pos] == '-')) ++pos;
  return pos < tz.size() && is_digit(tz[pos]);
}

// ---------------------------------------------------------------------------
// Date texts

struct Fields {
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
      if (n < 6) micros = micros * 10 + (text_[pos_] - '0');
      ++n;
      ++pos_;
    }
    if (n == 0) return false;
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
  if (!ymd.ok() || f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  // A leap second is held as the last second of its minute, so the date and
  // minute stay as written.
  const unsigned second = std::min(f.second, 59u);
  return date::local_days{ymd} + std::chrono::hours{f.hour} + std::chrono::minutes{f.minute} +
         seconds{second} + f.fraction;
}

// `sep` is the character between the date and the time; `with_seconds` adds ":%S".
std::optional<date::local_time<microseconds>> read_wall_clock(std::string_view text, char date_sep,
                                                              char sep, bool with_seconds) {
  Cursor c(text);
  Fields f;
  if (!c.number(1, 4, f.year) || !c.literal(date_sep) || !c.number(1, 2, f.month) ||
      !c.literal(date_sep) || !c.number(1, 2, f.day) || !c.literal(sep) ||
      !c.number(1, 2, f.hour) || !c.literal(':') || !c.number(1, 2, f.minute))
    return std::nullopt;
  if (with_seconds && (!c.literal(':') || !c.number(1, 2, f.second))) return std::nullopt;
  if (!c.done()) return std::nullopt;
  return to_local(f);
}

std::optional<date::sys_time<microseconds>> read_rfc3339(std::string_view text) {
  Cursor c(text);
  Fields f;
  if (!c.number(4, 4, f.year) || !c.literal('-') || !c.number(2, 2, f.month) || !c.literal('-') ||
      !c.number(2, 2, f.day) || !c.one_of("Tt ") || !c.number(2, 2, f.hour) || !c.literal(':') ||
      !c.number(2, 2, f.minute) || !c.literal(':') || !c.number(2, 2, f.second))
    return std::nullopt;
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
  return date::sys_time<microseconds>{local->time_since_epoch() - offset};
}

// Zoned texts are read to the millisecond: longer fraction runs are cut first.
std::string shorten_fraction(std::string_view text) {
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
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The "tags" object of an element, or null.
const Json* tags_of(const Json& element) {
  const Json* tags = member(element, "tags");
  return tags && tags->is_object() ? tags : nullptr;
}

// "format" → "tags" first, then "tags" of each stream in order.
std::vector<const Json*> tag_objects(const Json& probe) {
  std::vector<const Json*> out;
  if (const Json* format = member(probe, "format"))
    if (const Json* tags = tags_of(*format)) out.push_back(tags);
  if (const Json* streams = member(probe, "streams"); streams && streams->is_array())
    for (const Json& stream : *streams)
      if (const Json* tags = tags_of(stream)) out.push_back(tags);
  return out;
}

std::optional<double> read_decimal(std::string_view text) {
  // A leading "+" is a valid decimal number, though from_chars refuses it.
  if (!text.empty() && text.front() == '+' && text.size() > 1 && text[1] != '-' && text[1] != '+')
    text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// ---------------------------------------------------------------------------
// EXIF

// Only these tags are ever read; other entries pass the same checks but are
// not decoded, which bounds the work on hostile files to the same result.
constexpr std::uint16_t TAG_DATE_TIME = 306;
constexpr std::uint16_t TAG_EXIF_POINTER = 34665;
constexpr std::uint16_t TAG_DATE_TIME_ORIGINAL = 36867;
constexpr std::uint16_t TAG_DATE_TIME_DIGITIZED = 36868;
constexpr std::uint32_t MAX_EXIF_VALUES = 4096;

struct TagValue {
  std::optional<std::string> text;  // type ASCII
  double first = 0;                 // first number otherwise
};

struct Directory {
  std::optional<TagValue> date_time, exif_pointer, original, digitized;

  std::optional<TagValue>* slot(std::uint16_t tag) {
    switch (tag) {
      case TAG_DATE_TIME:
        return &date_time;
      case TAG_EXIF_POINTER:
        return &exif_pointer;
      case TAG_DATE_TIME_ORIGINAL:
        return &original;
      case TAG_DATE_TIME_DIGITIZED:
        return &digitized;
      default:
        return nullptr;
    }
  }
};

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const auto scalar = unicode::decode_at(bytes, pos);
    unicode::append_utf8(out, scalar.value);
    pos += scalar.length;
  }
  return out;
}

class Tiff : public TiffBytes {
 public:
  Tiff(std::string_view bytes, std::uint64_t header, bool little)
      : TiffBytes(bytes, little), header_(header) {}

  // Whether `size` bytes at absolute position `pos` lie inside the buffer.
  bool fits(std::uint64_t pos, std::uint64_t size) const { return holds(pos, size); }

  // A directory at `offset` from the TIFF header; none when it lies outside.
  std::optional<Directory> directory(std::uint64_t offset) const {
    const std::uint64_t start = header_ + offset;
    if (!fits(start, 2)) return std::nullopt;
    Directory dir;
    const unsigned count = u16(start);
    for (unsigned i = 0; i < count; ++i) {
      const std::uint64_t entry = start + 2 + 12ull * i;
      if (!fits(entry, 12)) break;
      const std::uint16_t tag = u16(entry);
      const std::uint16_t type = u16(entry + 2);
      const std::uint32_t values = u32(entry + 4);
      if (type < 1 || type > 12 || values == 0 || values > MAX_EXIF_VALUES) continue;
      const std::uint64_t size = std::uint64_t{values} * type_size(type);
      const std::uint64_t data = size <= 4 ? entry + 8 : header_ + u32(entry + 8);
      if (!fits(data, size)) continue;
      auto* slot = dir.slot(tag);
      if (!slot) continue;
      TagValue value;
      if (type == 2) {
        const auto raw = bytes().substr(data, values);
        value.text = lossy_utf8(raw.substr(0, raw.find('\0')));
      } else {
        value.first = number(type, data);
      }
      *slot = std::move(value);
    }
    return dir;
  }

 private:
  static unsigned type_size(std::uint16_t type) {
    static constexpr unsigned sizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    return sizes[type];
  }

  double number(std::uint16_t type, std::uint64_t pos) const {
    switch (type) {
      case 1:
      case 7:
        return u8(pos);
      case 3:
        return u16(pos);
      case 4:
        return u32(pos);
      case 5: {
        const double den = u32(pos + 4);
        return den == 0 ? 0 : u32(pos) / den;
      }
      case 6:
        return static_cast<std::int8_t>(u8(pos));
      case 8:
        return static_cast<std::int16_t>(u16(pos));
      case 9:
        return static_cast<std::int32_t>(u32(pos));
      case 10: {
        const double den = static_cast<std::int32_t>(u32(pos + 4));
        return den == 0 ? 0 : static_cast<std::int32_t>(u32(pos)) / den;
      }
      case 11: {
        const std::uint32_t bits = u32(pos);
        float f;
        static_assert(sizeof f == sizeof bits);
        std::memcpy(&f, &bits, sizeof f);
        return f;
      }
      case 12: {
        const std::uint64_t bits = u64(pos);
        double d;
        static_assert(sizeof d == sizeof bits);
        std::memcpy(&d, &bits, sizeof d);
        return d;
      }
      default:
        return 0;
    }
  }

  std::uint64_t header_;
};

std::uint16_t be16(std::string_view b, std::size_t pos) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[pos]) << 8 |
                                    static_cast<unsigned char>(b[pos + 1]));
}

// Where the TIFF header starts: after the APP1 "Exif" mark of a JPEG, or at 0
// in a TIFF-based file (most camera RAW formats).
std::optional<std::size_t> tiff_header(std::string_view b) {
  const std::size_t n = b.size();
  if (n >= 4 && b.substr(0, 2) == "\xFF\xD8") {
    std::size_t p = 2;
    while (n - p >= 4) {
      if (static_cast<unsigned char>(b[p]) != 0xFF) {
        ++p;
        continue;
      }
      const auto marker = static_cast<unsigned char>(b[p + 1]);
      if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
        p += 2;
        continue;
      }
      const unsigned length = be16(b, p + 2);
      if (marker == 0xE1 && length > 7 && n - p >= 10 &&
          b.substr(p + 4, 6) == std::string_view("Exif\0\0", 6))
        return p + 10;
      if (marker == 0xDA || length < 2) return std::nullopt;
      if (n - p < 2 + std::size_t{length}) return std::nullopt;
      p += 2 + length;
    }
    return std::nullopt;
  }
  if (n < 8) return std::nullopt;
  const bool little = b.substr(0, 2) == "II";
  if (!little && b.substr(0, 2) != "MM") return std::nullopt;
  const Tiff tiff(b, 0, little);
  const auto magic = tiff.u16(2);
  if (magic != 42 && magic != 0x4F52) return std::nullopt;
  return 0;
}

std::uint32_t clamp_offset(double value) {
  if (!(value > 0)) return 0;  // NaN too
  if (value >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// ---------------------------------------------------------------------------

Zone zone_for_tz(const char* tz) {
  try {
    // The system's zone alone would ignore $TZ, which users set on purpose.
    if (tz && *tz) {
      std::string_view name(tz);
      if (name.front() == ':') name.remove_prefix(1);
      try {
        return date::locate_zone(name);
      } catch (const std::exception&) {
      }
      struct stat st {};
      const bool zone_file = !name.empty() && name.front() == '/' &&
                             ::stat(std::string(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
      if (zone_file || (tz[0] != ':' && is_posix_rule(name))) return Zone::c_library_local();
    }
    try {
      return date::current_zone();
    } catch (const std::exception&) {
    }
    return date::locate_zone("UTC");
  } catch (const std::exception&) {
    return Zone{};
  }
}

Zone local_zone() {
  static const Zone zone = [] {
    ::tzset();
    return zone_for_tz(std::getenv("TZ"));
  }();
  return zone;
}

std::optional<CaptureTime> parse_date_text(std::string_view text, const Zone& zone) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  const std::string shortened = shorten_fraction(trimmed);
  if (shortened.size() > 18)
    if (const auto instant = read_rfc3339(shortened)) return at_instant(*instant, zone);
  for (const char sep : {'T', ' '})
    if (const auto local = read_wall_clock(trimmed, '-', sep, true))
      return at_wall_clock(*local, zone);
  return std::nullopt;
}

std::optional<CaptureTime> parse_exif_date_text(std::string_view text, const Zone& zone) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  for (const bool with_seconds : {true, false})
    if (const auto local = read_wall_clock(trimmed, ':', ' ', with_seconds))
      return at_wall_clock(*local, zone);
  return parse_date_text(trimmed, zone);
}

std::optional<CaptureTime> parse_date_text(std::string_view text) {
  return parse_date_text(text, local_zone());
}

std::optional<CaptureTime> parse_exif_date_text(std::string_view text) {
  return parse_exif_date_text(text, local_zone());
}

std::optional<CaptureTime> file_creation_time(const std::string& path, const Zone& zone) {
  const auto born = platform::birth_time(path);
  if (!born) return std::nullopt;
  return at_instant(std::chrono::floor<microseconds>(*born), zone);
}

std::optional<CaptureTime> file_creation_time(const std::string& path) {
  return file_creation_time(path, local_zone());
}

std::optional<Json> probe_media(const std::string& path) {
  const auto ffprobe = locate_tool(ToolKind::Ffprobe);
  if (!ffprobe || refuse_special_file(path)) return std::nullopt;
  // "-pattern_type none": a photo named "IMG_%03d.jpg" is that one file.
  const auto run =
      run_tool(*ffprobe, {"-v", "quiet", "-pattern_type", "none", "-print_format", "json",
                          "-show_format", "-show_streams", file_argument(path)});
  if (!run) return std::nullopt;
  auto parsed = read_json(run->out, /*reject_duplicate_keys=*/false);
  if (!parsed) return std::nullopt;
  return std::move(parsed.value);
}

Expected<double> duration_from_probe(const std::optional<Json>& probe) {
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
  for (const Json* tags : tag_objects(*probe)) {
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
  for (const Json* tags : tag_objects(*probe)) {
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
  if (auto time = video_time_from_probe(probe_media(path))) return time;
  return file_creation_time(path);
}

std::optional<CaptureTime> recorded_photo_time(const std::string& path) {
  if (const auto exif = read_exif(path)) {
    if (exif->taken_text)
      if (auto time = parse_exif_date_text(*exif->taken_text)) return time;
    if (exif->datetime_text)
      if (auto time = parse_exif_date_text(*exif->datetime_text)) return time;
  }
  return photo_time_from_probe(probe_media(path));
}

std::optional<CaptureTime> photo_capture_time(const std::string& path) {
  if (auto time = recorded_photo_time(path)) return time;
  return file_creation_time(path);
}

std::optional<ExifInfo> read_exif_bytes(std::string_view bytes) {
  const std::string_view b = bytes.substr(0, EXIF_READ_LIMIT);
  const auto header = tiff_header(b);
  if (!header || b.size() - *header < 2) return std::nullopt;
  const std::string_view order = b.substr(*header, 2);
  if (order != "II" && order != "MM") return std::nullopt;
  const Tiff tiff(b, *header, order == "II");
  if (!tiff.fits(*header + 4, 4)) return std::nullopt;
  const auto first = tiff.directory(tiff.u32(*header + 4));
  if (!first) return std::nullopt;

  // A pointer that leads outside the buffer counts as no Exif directory, so the
  // first directory's DateTime still serves.
  Directory exif;
  if (first->exif_pointer && !first->exif_pointer->text)
    if (auto sub = tiff.directory(clamp_offset(first->exif_pointer->first))) exif = *sub;

  ExifInfo info;
  if (exif.original && exif.original->text)
    info.taken_text = exif.original->text;
  else if (exif.digitized && exif.digitized->text)
    info.taken_text = exif.digitized->text;
  if (first->date_time && first->date_time->text) info.datetime_text = first->date_time->text;
  return info;
}

std::optional<ExifInfo> read_exif(const std::string& path) {
  // Non-blocking so that a named pipe cannot hang the analysis.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string buffer(EXIF_READ_LIMIT, '\0');
  ssize_t got;
  do {
    got = ::read(fd, buffer.data(), buffer.size());
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(got));
  // HEIC keeps its Exif block as an item of the container, not at the start.
  if (is_heif(buffer)) {
    const auto tiff = heif_exif(path);
    return tiff ? read_exif_bytes(*tiff) : std::nullopt;
  }
  return read_exif_bytes(buffer);
}

}  // namespace lumbra
