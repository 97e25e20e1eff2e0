#include "media/exif.h"

#include "contract/unicode.h"
#include "media/heif.h"
#include "media/tiff_bytes.h"
#include "platform/fs.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace lumbra {

namespace {

// Only these tags are ever read; other entries pass the same checks but are
// not decoded, which bounds the work on hostile files to the same result.
// The GPS tags are numbered from 1 in a directory of their own.
constexpr std::uint16_t TAG_GPS_LATITUDE_REF = 1;
constexpr std::uint16_t TAG_GPS_LATITUDE = 2;
constexpr std::uint16_t TAG_GPS_LONGITUDE_REF = 3;
constexpr std::uint16_t TAG_GPS_LONGITUDE = 4;
constexpr std::uint16_t TAG_DATE_TIME = 306;
constexpr std::uint16_t TAG_EXIF_POINTER = 34665;
constexpr std::uint16_t TAG_GPS_POINTER = 34853;
constexpr std::uint16_t TAG_DATE_TIME_ORIGINAL = 36867;
constexpr std::uint16_t TAG_DATE_TIME_DIGITIZED = 36868;
constexpr std::uint32_t MAX_EXIF_VALUES = 4096;

struct TagValue {
  std::optional<std::string> text;  // type ASCII
  // Otherwise its first numbers (degrees, minutes, seconds of a GPS value);
  // a rational over zero reads as NaN, never as a number it is not.
  std::array<double, 3> numbers{};
  std::uint32_t count = 0;
  double first() const { return numbers[0]; }
};

struct Directory {
  std::optional<TagValue> date_time, exif_pointer, gps_pointer, original, digitized;
  std::optional<TagValue> latitude_ref, latitude, longitude_ref, longitude;

  std::optional<TagValue>* slot(std::uint16_t tag) {
    switch (tag) {
      case TAG_GPS_LATITUDE_REF:
        return &latitude_ref;
      case TAG_GPS_LATITUDE:
        return &latitude;
      case TAG_GPS_LONGITUDE_REF:
        return &longitude_ref;
      case TAG_GPS_LONGITUDE:
        return &longitude;
      case TAG_DATE_TIME:
        return &date_time;
      case TAG_EXIF_POINTER:
        return &exif_pointer;
      case TAG_GPS_POINTER:
        return &gps_pointer;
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
        value.count = values;
        for (std::uint32_t k = 0; k < std::min<std::uint32_t>(values, 3); ++k)
          value.numbers[k] = number(type, data + std::uint64_t{k} * type_size(type));
      }
      *slot = std::move(value);
    }
    return dir;
  }

 private:
  static constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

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
        return den == 0 ? NOT_A_NUMBER : u32(pos) / den;
      }
      case 6:
        return static_cast<std::int8_t>(u8(pos));
      case 8:
        return static_cast<std::int16_t>(u16(pos));
      case 9:
        return static_cast<std::int32_t>(u32(pos));
      case 10: {
        const double den = static_cast<std::int32_t>(u32(pos + 4));
        return den == 0 ? NOT_A_NUMBER : static_cast<std::int32_t>(u32(pos)) / den;
      }
      case 11:
        return std::bit_cast<float>(u32(pos));
      case 12:
        return std::bit_cast<double>(u64(pos));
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

// Signed degrees from a GPS value (degrees, minutes, seconds) and its
// reference letter; none when either is missing or unreadable.
std::optional<double> gps_degrees(const std::optional<TagValue>& ref,
                                  const std::optional<TagValue>& value, char positive,
                                  char negative) {
  if (!ref || !ref->text || ref->text->empty() || !value || value->text || value->count != 3)
    return std::nullopt;
  const auto& n = value->numbers;
  // NaN fails these too.
  if (!(n[0] >= 0 && n[1] >= 0 && n[2] >= 0)) return std::nullopt;
  const double degrees = n[0] + n[1] / 60 + n[2] / 3600;
  const char letter = ref->text->front();
  if (letter == positive) return degrees;
  if (letter == negative) return -degrees;
  return std::nullopt;
}

std::optional<GeoPoint> gps_point(const Directory& gps) {
  const auto lat = gps_degrees(gps.latitude_ref, gps.latitude, 'N', 'S');
  const auto lon = gps_degrees(gps.longitude_ref, gps.longitude, 'E', 'W');
  if (!lat || !lon) return std::nullopt;
  const GeoPoint point{*lat, *lon};
  if (!usable_point(point)) return std::nullopt;
  return point;
}

// The directory a pointer entry of the first directory leads to; none when
// there is no such entry or it leads outside the buffer.
std::optional<Directory> pointed_to(const Tiff& tiff, const std::optional<TagValue>& pointer) {
  if (!pointer || pointer->text) return std::nullopt;
  return tiff.directory(clamp_offset(pointer->first()));
}

}  // namespace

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

  // A pointer that leads outside the buffer counts as no such directory, so
  // the first directory's DateTime still serves.
  const Directory exif = pointed_to(tiff, first->exif_pointer).value_or(Directory{});
  ExifInfo info;
  if (exif.original && exif.original->text)
    info.taken_text = exif.original->text;
  else if (exif.digitized && exif.digitized->text)
    info.taken_text = exif.digitized->text;
  if (first->date_time && first->date_time->text) info.datetime_text = first->date_time->text;
  if (const auto gps = pointed_to(tiff, first->gps_pointer)) info.gps = gps_point(*gps);
  return info;
}

std::optional<ExifInfo> read_exif(const std::string& path) {
  const auto head = platform::read_regular_head(platform::os_native(path), EXIF_READ_LIMIT);
  if (!head) return std::nullopt;
  // HEIC keeps its Exif block as an item of the container, not at the start.
  if (is_heif(*head)) {
    const auto tiff = heif_exif(path);
    return tiff ? read_exif_bytes(*tiff) : std::nullopt;
  }
  return read_exif_bytes(*head);
}

}  // namespace lumbra
