/*
 * Assembles TIFF files in memory. TiffWriter grows one byte string, writes 16- and 32-bit numbers
 * in the chosen byte order, and appends directories, placing values that do not fit in an entry
 * right after them. Offsets returned by append and dir feed later entries, so data is written
 * before the directories that reference it. set_next, set_entry_value and set_first_dir patch
 * links afterwards. raw_with_preview uses this to build a thumbnail directory, a JPEG preview
 * sub-directory and an optional Exif directory.
 */
#include "tests/support/tiff_builder.h"

#include <stdexcept>

namespace lumbra::test {

namespace {

// Bytes per component by TIFF field type. Types 1, 2, 6 and 7 take one byte, types 3 and 8 take
// two, and every other type takes four. A RATIONAL's numerator and denominator are therefore each
// written as a four-byte value.
std::size_t component_size(std::uint16_t type) {
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
      return 1;
    case 3:
    case 8:
      return 2;
    default:
      return 4;
  }
}

std::uint32_t default_count(const TiffEntry& e) {
  // Types 5 and 10 store a numerator and denominator per component, so the count is half the
  // values. For example, rational(t, 1, 3) holds 2 values and gets count 1.
  const bool pairs = e.type == 5 || e.type == 10;
  return static_cast<std::uint32_t>(pairs ? e.values.size() / 2 : e.values.size());
}

}  // namespace

TiffEntry TiffEntry::bytes(std::uint16_t tag, std::vector<std::uint32_t> values) {
  return {tag, kTiffByte, std::move(values)};
}
TiffEntry TiffEntry::shorts(std::uint16_t tag, std::vector<std::uint32_t> values) {
  return {tag, kTiffShort, std::move(values)};
}
TiffEntry TiffEntry::longs(std::uint16_t tag, std::vector<std::uint32_t> values) {
  return {tag, kTiffLong, std::move(values)};
}
TiffEntry TiffEntry::ascii(std::uint16_t tag, std::string_view text) {
  // Each character becomes one value masked to a byte, and the terminating zero is counted, so
  // "Lumbra" gives 7 values.
  std::vector<std::uint32_t> values(text.begin(), text.end());
  for (auto& v : values) v &= 0xFF;
  values.push_back(0);
  return {tag, kTiffAscii, std::move(values)};
}
TiffEntry TiffEntry::rational(std::uint16_t tag, std::uint32_t numerator,
                              std::uint32_t denominator) {
  return {tag, kTiffRational, {numerator, denominator}};
}

TiffWriter::TiffWriter(ByteOrder order, std::uint16_t magic) : order_(order) {
  // The header is the two-letter order mark, then the 16-bit magic, then four zero bytes for the
  // first-directory offset that set_first_dir fills in later.
  bytes_ = order == ByteOrder::Little ? "II" : "MM";
  bytes_.resize(8, '\0');
  put_u16(2, magic);
}

std::uint32_t TiffWriter::end() const {
  // Rounds up to an even offset, as TIFF offsets are word aligned: 13 bytes gives 14. The padding
  // byte exists only once put writes past it.
  return static_cast<std::uint32_t>(bytes_.size() + bytes_.size() % 2);
}

std::uint32_t TiffWriter::append(std::string_view data) {
  const std::uint32_t at = end();
  put(at, data);
  return at;
}

void TiffWriter::put(std::uint32_t offset, std::string_view data) {
  // Growing with zeros permits writes past the current end, which also fills any alignment gap
  // left by end().
  if (bytes_.size() < offset + data.size()) bytes_.resize(offset + data.size(), '\0');
  bytes_.replace(offset, data.size(), data);
}

void TiffWriter::put_u16(std::uint32_t offset, std::uint16_t value) {
  const char lo = static_cast<char>(value & 0xFF), hi = static_cast<char>(value >> 8);
  // Little-endian puts the low byte first: 0x1234 becomes 34 12, and big-endian gives 12 34.
  const char b[2] = {order_ == ByteOrder::Little ? lo : hi, order_ == ByteOrder::Little ? hi : lo};
  put(offset, std::string_view(b, 2));
}

void TiffWriter::put_u32(std::uint32_t offset, std::uint32_t value) {
  const auto lo = static_cast<std::uint16_t>(value & 0xFFFF);
  const auto hi = static_cast<std::uint16_t>(value >> 16);
  // A 32-bit value is written as two 16-bit halves in the same order, so 0x00010002 little-endian
  // becomes 02 00 01 00.
  put_u16(offset, order_ == ByteOrder::Little ? lo : hi);
  put_u16(offset + 2, order_ == ByteOrder::Little ? hi : lo);
}

std::uint32_t TiffWriter::dir(const std::vector<TiffEntry>& entries, std::uint32_t next) {
  // The entry count is stored in a 16-bit field.
  if (entries.size() > 0xFFFF) throw std::invalid_argument("too many TIFF entries");
  const std::uint32_t at = end();
  // A directory is a 2-byte count, 12 bytes per entry and a 4-byte next link. For example, 5
  // entries at offset 100 end at 166, where out-of-line values start.
  const std::uint32_t data_start = at + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
  // The whole directory is reserved before any values are appended, so end() points past it from
  // here on.
  bytes_.resize(data_start, '\0');
  put_u16(at, static_cast<std::uint16_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TiffEntry& e = entries[i];
    const std::uint32_t entry = at + 2 + 12 * static_cast<std::uint32_t>(i);
    put_u16(entry, e.tag);
    put_u16(entry + 2, e.type);
    // An explicit count replaces the derived one, so tests can write counts that disagree with the
    // values.
    put_u32(entry + 4, e.count.value_or(default_count(e)));
    if (e.value_field) {
      put_u32(entry + 8, *e.value_field);
      continue;
    }
    const std::size_t size = component_size(e.type);
    // Up to 4 bytes of values sit in the entry's own value field, left-aligned. Two shorts fit
    // there, while three go to end().
    const bool inline_values = e.values.size() * size <= 4;
    // Out-of-line values start at the next even offset, and that offset is written into the
    // entry's value field.
    std::uint32_t p = inline_values ? entry + 8 : end();
    if (!inline_values) put_u32(entry + 8, p);
    for (const std::uint32_t v : e.values) {
      if (size == 1) {
        const char c = static_cast<char>(v & 0xFF);
        put(p, std::string_view(&c, 1));
      } else if (size == 2) {
        put_u16(p, static_cast<std::uint16_t>(v));
      } else {
        put_u32(p, v);
      }
      p += static_cast<std::uint32_t>(size);
    }
  }
  // The link is written last, after every out-of-line value.
  set_next(at, next);
  return at;
}

std::uint16_t TiffWriter::get_u16(std::uint32_t offset) const {
  // at() throws for an offset beyond the written bytes.
  const auto first = static_cast<std::uint8_t>(bytes_.at(offset));
  const auto second = static_cast<std::uint8_t>(bytes_.at(offset + 1));
  return static_cast<std::uint16_t>(order_ == ByteOrder::Little ? first | second << 8
                                                                : first << 8 | second);
}

void TiffWriter::set_next(std::uint32_t dir_offset, std::uint32_t next) {
  // The link sits right after the last entry, and the entry count is read back from the directory
  // itself.
  put_u32(dir_offset + 2 + 12 * std::uint32_t{get_u16(dir_offset)}, next);
}

void TiffWriter::set_entry_value(std::uint32_t dir_offset, std::uint16_t tag, std::uint32_t value) {
  // Entries are searched in written order, so with duplicate tags only the first is changed. If no
  // entry matches, the method throws.
  for (std::uint32_t i = 0; i < get_u16(dir_offset); ++i) {
    const std::uint32_t entry = dir_offset + 2 + 12 * i;
    if (get_u16(entry) == tag) {
      put_u32(entry + 8, value);
      return;
    }
  }
  throw std::invalid_argument("no such TIFF entry");
}

void TiffWriter::set_first_dir(std::uint32_t offset) {
  // Offset 4 of the header holds the pointer to the first directory.
  put_u32(4, offset);
}

std::vector<TiffEntry> image_entries(std::uint32_t width, std::uint32_t height,
                                     std::uint32_t compression, std::uint32_t offset,
                                     std::uint32_t length) {
  // Tags 256, 257, 259, 273 and 279 are ImageWidth, ImageLength, Compression, StripOffsets and
  // StripByteCounts in the TIFF standard.
  return {TiffEntry::longs(256, {width}), TiffEntry::longs(257, {height}),
          TiffEntry::shorts(259, {compression}), TiffEntry::longs(273, {offset}),
          TiffEntry::longs(279, {length})};
}

std::string raw_with_preview(std::string_view jpeg, std::uint32_t width, std::uint32_t height,
                             const RawFixtureOptions& options) {
  TiffWriter w(options.order, options.magic);
  // A thumbnail starting with FF D8, the JPEG start-of-image marker, gets compression 6; any other
  // thumbnail gets 1 (uncompressed).
  const bool jpeg_thumb = options.thumbnail.size() >= 2 &&
                          static_cast<unsigned char>(options.thumbnail[0]) == 0xFF &&
                          static_cast<unsigned char>(options.thumbnail[1]) == 0xD8;
  const std::string thumbnail =
      options.thumbnail.empty() ? std::string(160 * 120 * 3, '\x80') : options.thumbnail;
  // Both strips are appended before any directory, so their offsets are known when the entries are
  // built.
  const std::uint32_t thumb_at = w.append(thumbnail);
  const std::uint32_t preview_at = w.append(jpeg);
  const std::uint32_t preview_dir =
      w.dir(image_entries(width, height, 6, preview_at, static_cast<std::uint32_t>(jpeg.size())));

  std::vector<TiffEntry> first = image_entries(160, 120, jpeg_thumb ? 6 : 1, thumb_at,
                                               static_cast<std::uint32_t>(thumbnail.size()));
  first.push_back(TiffEntry::ascii(271, "Lumbra"));
  first.push_back(TiffEntry::ascii(272, "Test RAW"));
  if (!options.date_time.empty()) {
    // The Exif directory is written before the first directory, so its offset is known for tag
    // 34665.
    const std::uint32_t exif = w.dir({TiffEntry::ascii(36867, options.date_time)});
    first.push_back(TiffEntry::ascii(306, options.date_time));
    first.push_back(TiffEntry::longs(330, {preview_dir}));
    first.push_back(TiffEntry::longs(34665, {exif}));
  } else {
    first.push_back(TiffEntry::longs(330, {preview_dir}));
  }
  // The first directory is written last, after everything it points to, and the header is then
  // pointed at it.
  w.set_first_dir(w.dir(first));
  return w.bytes();
}

}  // namespace lumbra::test
