#pragma once
// TIFF containers written byte by byte, as camera RAW files are laid out, so
// tests can build exactly the structure (or the damage) they need.
//
// Pieces are appended in the order they are written and every writer returns
// the offset it used, so a directory is written after what it points to:
//
//   TiffWriter w;
//   const auto jpeg_at = w.append(jpeg);
//   const auto sub = w.dir(image_entries(1616, 1080, 6, jpeg_at, jpeg.size()));
//   w.set_first_dir(w.dir({TiffEntry::longs(330, {sub})}));
//   std::string file = w.bytes();

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumbra::test {

enum class ByteOrder { Little, Big };

// The field types fixtures use; any other number may be written as well.
inline constexpr std::uint16_t kTiffByte = 1;
inline constexpr std::uint16_t kTiffAscii = 2;
inline constexpr std::uint16_t kTiffShort = 3;
inline constexpr std::uint16_t kTiffLong = 4;
inline constexpr std::uint16_t kTiffRational = 5;
inline constexpr std::uint16_t kTiffUndefined = 7;

struct TiffEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = kTiffLong;
  // One number per component, written in the type's size (a RATIONAL takes two).
  // Up to 4 bytes go into the entry, more go after the directory.
  std::vector<std::uint32_t> values;
  // Written instead of the number of values.
  std::optional<std::uint32_t> count;
  // Written into the value field instead of the values or their offset; the
  // values themselves are then not written at all (for offsets past the end).
  std::optional<std::uint32_t> value_field;

  static TiffEntry bytes(std::uint16_t tag, std::vector<std::uint32_t> values);
  static TiffEntry shorts(std::uint16_t tag, std::vector<std::uint32_t> values);
  static TiffEntry longs(std::uint16_t tag, std::vector<std::uint32_t> values);
  static TiffEntry ascii(std::uint16_t tag, std::string_view text);  // zero added
  static TiffEntry rational(std::uint16_t tag, std::uint32_t numerator, std::uint32_t denominator);
};

class TiffWriter {
 public:
  // `magic` is 42 for TIFF; some RAW formats write 0x4F52 or their own value.
  explicit TiffWriter(ByteOrder order = ByteOrder::Little, std::uint16_t magic = 42);

  // Appends bytes at the next even offset and returns that offset.
  std::uint32_t append(std::string_view data);
  // Writes bytes at a chosen offset, extending the file with zeros if needed.
  void put(std::uint32_t offset, std::string_view data);
  void put_u16(std::uint32_t offset, std::uint16_t value);  // in the file's byte order
  void put_u32(std::uint32_t offset, std::uint32_t value);

  // Appends a directory with its entries in the given order (not sorted, so
  // tests can write duplicates), its link to the next directory, then the
  // values that do not fit in their entries. Returns the directory's offset.
  std::uint32_t dir(const std::vector<TiffEntry>& entries, std::uint32_t next = 0);
  // Rewrites the link of a directory written earlier (chains that loop back).
  void set_next(std::uint32_t dir_offset, std::uint32_t next);
  // Rewrites the value field of the first entry with `tag` in a directory
  // written earlier, for offsets of what is written after it.
  void set_entry_value(std::uint32_t dir_offset, std::uint16_t tag, std::uint32_t value);
  // The header's pointer to the first directory; 0 until set.
  void set_first_dir(std::uint32_t offset);

  // Where the next appended piece will start, for links to what is not yet written.
  std::uint32_t end() const;
  const std::string& bytes() const { return bytes_; }

 private:
  std::uint16_t get_u16(std::uint32_t offset) const;

  ByteOrder order_;
  std::string bytes_;
};

// Width, height, compression and one strip: an image directory whose pixels
// are `length` bytes at `offset`.
std::vector<TiffEntry> image_entries(std::uint32_t width, std::uint32_t height,
                                     std::uint32_t compression, std::uint32_t offset,
                                     std::uint32_t length);

struct RawFixtureOptions {
  ByteOrder order = ByteOrder::Little;
  std::uint16_t magic = 42;
  // Strip bytes of the 160 × 120 first-directory thumbnail; a JPEG here is
  // marked compression 6, anything else (the default: grey pixels) compression 1.
  std::string thumbnail;
  // "YYYY:MM:DD HH:MM:SS": written as DateTime (306) in the first directory
  // and DateTimeOriginal (36867) in an Exif directory. Empty: no dates.
  std::string date_time;
};

// The usual RAW layout: first directory = small thumbnail (plus Make and
// Model) whose sub-directory (tag 330) holds `jpeg` as a compression-6 strip
// preview of the given size.
std::string raw_with_preview(std::string_view jpeg, std::uint32_t width, std::uint32_t height,
                             const RawFixtureOptions& options = {});

}  // namespace lumbra::test
