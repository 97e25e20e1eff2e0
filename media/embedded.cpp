#include "media/embedded.h"

#include "media/tiff_bytes.h"
#include "platform/paths.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

namespace lumbra {

namespace {

constexpr std::uint64_t kHeaderMax = 4194304;
constexpr std::uint64_t kPreviewReadMax = 67108864;
constexpr std::uint64_t kMinPreviewBytes = 2000;
constexpr std::uint32_t kMinPreviewWidth = 320;
constexpr int kMaxDirectories = 64;
constexpr std::uint32_t kMaxDepth = 5;
constexpr std::uint32_t kMaxSubDirDepth = 3;
constexpr std::uint64_t kMaxArrayValues = 4096;
// Sub-directory offsets looked at per directory, over all its lists: one
// full list, so only a directory repeating the tag can reach it.
constexpr std::uint64_t kMaxSubDirValues = 4096;

constexpr std::uint16_t kTagWidth = 256;
constexpr std::uint16_t kTagHeight = 257;
constexpr std::uint16_t kTagCompression = 259;
constexpr std::uint16_t kTagStripOffsets = 273;
constexpr std::uint16_t kTagStripByteCounts = 279;
constexpr std::uint16_t kTagSubDirs = 330;

constexpr std::uint16_t kTypeByte = 1;
constexpr std::uint16_t kTypeShort = 3;
constexpr std::uint16_t kTypeLong = 4;

// All reads go through here so that no offset taken from the file can reach
// past the buffer.
class TiffView : public TiffBytes {
 public:
  using TiffBytes::TiffBytes;

  // One value of an integer type; the caller has checked that it is in the buffer.
  std::uint32_t integer(std::uint16_t type, std::uint64_t offset) const {
    switch (type) {
      case kTypeByte:
        return u8(offset);
      case kTypeShort:
        return u16(offset);
      case kTypeLong:
        return u32(offset);
      default:
        return 0;
    }
  }
};

std::uint64_t integer_size(std::uint16_t type) {
  switch (type) {
    case kTypeByte:
      return 1;
    case kTypeShort:
      return 2;
    case kTypeLong:
      return 4;
    default:
      return 0;
  }
}

// Width, height and compression are read only from the value field: a count
// or an offset there would mean a malformed directory, not a bigger image.
std::uint32_t single_value(const TiffView& tiff, std::uint64_t entry) {
  return tiff.integer(tiff.u16(entry + 2), entry + 8);
}

// Where an array tag's values lie and how many of them the buffer holds:
// at most 4096, and reading stops at the end of the buffer.
struct ArrayPlace {
  std::uint16_t type = 0;
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  std::uint64_t count = 0;
};

ArrayPlace array_place(const TiffView& tiff, std::uint64_t entry) {
  ArrayPlace a;
  a.type = tiff.u16(entry + 2);
  a.size = integer_size(a.type);
  if (a.size == 0) return a;
  const std::uint64_t declared = tiff.u32(entry + 4);
  a.start = declared * a.size <= 4 ? entry + 8 : tiff.u32(entry + 8);
  const std::uint64_t readable = a.start < tiff.length() ? (tiff.length() - a.start) / a.size : 0;
  a.count = std::min({declared, kMaxArrayValues, readable});
  return a;
}

std::vector<std::uint32_t> value_array(const TiffView& tiff, std::uint64_t entry) {
  const ArrayPlace a = array_place(tiff, entry);
  std::vector<std::uint32_t> values;
  values.reserve(static_cast<std::size_t>(a.count));
  for (std::uint64_t i = 0; i < a.count; ++i)
    values.push_back(tiff.integer(a.type, a.start + i * a.size));
  return values;
}

}  // namespace

std::optional<PreviewCandidate> find_preview_candidate(std::string_view header) {
  if (header.size() < 8) return std::nullopt;
  if (header[0] != header[1] || (header[0] != 'I' && header[0] != 'M')) return std::nullopt;
  const TiffView tiff(header, header[0] == 'I');
  const std::uint16_t magic = tiff.u16(2);
  if (magic != 42 && magic != 0x4F52) return std::nullopt;

  struct Pending {
    std::uint64_t offset;
    std::uint32_t depth;
  };
  // Last in, first out: a directory's sub-directories are walked before
  // what was queued earlier, and the visit order decides ties below.
  std::vector<Pending> work{{tiff.u32(4), 0}};
  std::optional<PreviewCandidate> best;
  int visited = 0;

  while (!work.empty()) {
    const Pending dir = work.back();
    work.pop_back();
    if (visited >= kMaxDirectories) break;
    if (dir.depth >= kMaxDepth || dir.offset == 0) continue;
    ++visited;
    if (!tiff.holds(dir.offset, 2)) continue;

    // A directory may repeat a tag thousands of times. The last width,
    // height, compression and strip arrays win, so only those are decoded;
    // every sub-directory list counts, so their entries are kept in order.
    const std::uint64_t entry_count = tiff.u16(dir.offset);
    std::uint32_t width = 0, height = 0, compression = 1;
    std::optional<std::uint64_t> offsets_entry, counts_entry;
    std::vector<std::uint64_t> sub_dir_entries;
    for (std::uint64_t i = 0; i < entry_count; ++i) {
      const std::uint64_t entry = dir.offset + 2 + 12 * i;
      if (!tiff.holds(entry, 12)) break;
      switch (tiff.u16(entry)) {
        case kTagWidth:
          width = single_value(tiff, entry);
          break;
        case kTagHeight:
          height = single_value(tiff, entry);
          break;
        case kTagCompression:
          compression = single_value(tiff, entry);
          break;
        case kTagStripOffsets:
          offsets_entry = entry;
          break;
        case kTagStripByteCounts:
          counts_entry = entry;
          break;
        case kTagSubDirs:
          if (dir.depth <= kMaxSubDirDepth) sub_dir_entries.push_back(entry);
          break;
        default:
          break;
      }
    }

    // Each later pop is a visit, so at most `room` more directories can be
    // reached, all from the top of the list: a file listing millions of
    // offsets costs no memory. The newest are the last values of the last
    // lists, hence reading from the end.
    const auto room = static_cast<std::size_t>(kMaxDirectories - visited);
    std::vector<std::uint32_t> subs;  // newest first
    std::uint64_t scanned = 0;
    for (auto e = sub_dir_entries.rbegin();
         e != sub_dir_entries.rend() && subs.size() < room && scanned < kMaxSubDirValues; ++e) {
      const ArrayPlace a = array_place(tiff, *e);
      for (std::uint64_t i = a.count; i > 0 && subs.size() < room && scanned < kMaxSubDirValues;
           --i, ++scanned) {
        const std::uint32_t sub = tiff.integer(a.type, a.start + (i - 1) * a.size);
        if (sub != 0 && sub != 0xFFFFFFFF) subs.push_back(sub);
      }
    }
    for (auto sub = subs.rbegin(); sub != subs.rend(); ++sub) work.push_back({*sub, dir.depth + 1});

    // Only the top-level chain is followed: inside sub-directories the link
    // field is often unused or points into maker data.
    const std::uint64_t link = dir.offset + 2 + 12 * entry_count;
    if (dir.depth == 0 && tiff.holds(link, 4) && tiff.u32(link) != 0)
      work.push_back({tiff.u32(link), 0});
    if (work.size() > room)
      work.erase(work.begin(), work.end() - static_cast<std::ptrdiff_t>(room));

    if (compression != 6 && compression != 7) continue;
    if (width < kMinPreviewWidth || !offsets_entry || !counts_entry) continue;
    const std::vector<std::uint32_t> strip_offsets = value_array(tiff, *offsets_entry);
    const std::vector<std::uint32_t> strip_counts = value_array(tiff, *counts_entry);
    if (strip_offsets.empty() || strip_counts.empty()) continue;
    std::uint64_t length = 0;
    for (const std::uint32_t n : strip_counts) length += n;
    if (length < kMinPreviewBytes) continue;
    if (!best || width > best->width)
      best = PreviewCandidate{strip_offsets[0], length, width, height};
  }
  return best;
}

std::optional<EmbeddedPreview> extract_embedded_preview(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Measured before opening: a special file fails here instead of blocking in open.
  const fs::path file(platform::os_native(path));
  const std::uint64_t file_length = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;

  std::string header(std::min(std::max<std::uint64_t>(file_length, 8), kHeaderMax), '\0');
  if (!in.read(header.data(), static_cast<std::streamsize>(header.size()))) return std::nullopt;

  const auto candidate = find_preview_candidate(header);
  if (!candidate || candidate->offset >= file_length) return std::nullopt;
  const std::uint64_t available = std::min(candidate->length, file_length - candidate->offset);
  if (available < kMinPreviewBytes) return std::nullopt;

  in.clear();
  if (!in.seekg(static_cast<std::streamoff>(candidate->offset))) return std::nullopt;
  std::string jpeg(std::min(available, kPreviewReadMax), '\0');
  in.read(jpeg.data(), static_cast<std::streamsize>(jpeg.size()));
  // A file that shrank since it was measured gives what is left.
  if (in.bad()) return std::nullopt;
  jpeg.resize(static_cast<std::size_t>(in.gcount()));

  if (!is_standard_jpeg(jpeg)) return std::nullopt;
  return EmbeddedPreview{std::move(jpeg), candidate->width, candidate->height};
}

bool is_standard_jpeg(std::string_view bytes) {
  const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  if (bytes.size() < 4 || at(0) != 0xFF || at(1) != 0xD8) return false;
  std::size_t p = 2;
  while (p + 1 < bytes.size()) {
    if (at(p) != 0xFF) {
      ++p;
      continue;
    }
    const std::uint8_t marker = at(p + 1);
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
      p += 2;
    } else if (marker == 0xFF) {
      ++p;
    } else if (marker == 0xD9 || marker == 0xDA) {
      return true;
    } else if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
               marker != 0xCC) {
      // Lossless frames hold the sensor data of a RAW image, not a picture
      // meant to be shown.
      return marker != 0xC3 && marker != 0xC7 && marker != 0xCB && marker != 0xCF;
    } else {
      if (p + 3 >= bytes.size()) return true;
      const std::size_t length = (std::size_t{at(p + 2)} << 8) | at(p + 3);
      if (length < 2) return true;
      p += 2 + length;
    }
  }
  return true;
}

}  // namespace lumbra
