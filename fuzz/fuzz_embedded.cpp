// RAW files are outside bytes: whatever a header holds, the preview walk must
// stay inside the buffer, end quickly and only name a usable candidate; the
// JPEG test must read nothing past the bytes it is given.
//
// The walk keeps its work list short and decodes repeated tags once. A plain
// walk that queues and decodes everything checks that this changes no result.

#include "media/embedded.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

class Plain {
 public:
  explicit Plain(std::string_view b) : b_(b), little_(b.size() >= 1 && b[0] == 'I') {}

  // Nothing when a directory lists more than 4096 sub-directory values in
  // all, where the real walk stops looking.
  std::optional<std::optional<lumbra::PreviewCandidate>> walk() const {
    std::optional<lumbra::PreviewCandidate> best;
    if (b_.size() < 8 || b_[0] != b_[1] || (b_[0] != 'I' && b_[0] != 'M')) return best;
    if (u16(2) != 42 && u16(2) != 0x4F52) return best;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> work{{u32(4), 0}};
    int visited = 0;
    while (!work.empty()) {
      const auto [offset, depth] = work.back();
      work.pop_back();
      if (visited >= 64 || depth >= 5 || offset == 0) continue;
      ++visited;
      if (!holds(offset, 2)) continue;
      const std::uint64_t count = u16(offset);
      std::uint32_t width = 0, height = 0, compression = 1;
      std::vector<std::uint32_t> offsets, counts, subs;
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t e = offset + 2 + 12 * i;
        if (!holds(e, 12)) break;
        const std::uint16_t tag = u16(e);
        if (tag == 256) width = value(u16(e + 2), e + 8);
        if (tag == 257) height = value(u16(e + 2), e + 8);
        if (tag == 259) compression = value(u16(e + 2), e + 8);
        if (tag == 273) offsets = array(e);
        if (tag == 279) counts = array(e);
        if (tag == 330 && depth <= 3) {
          const auto list = array(e);
          subs.insert(subs.end(), list.begin(), list.end());
        }
      }
      if (subs.size() > 4096) return std::nullopt;
      for (const std::uint32_t s : subs)
        if (s != 0 && s != 0xFFFFFFFF) work.emplace_back(s, depth + 1);
      const std::uint64_t link = offset + 2 + 12 * count;
      if (depth == 0 && holds(link, 4) && u32(link) != 0) work.emplace_back(u32(link), 0);
      std::uint64_t length = 0;
      for (const std::uint32_t n : counts) length += n;
      if ((compression == 6 || compression == 7) && width >= 320 && !offsets.empty() &&
          !counts.empty() && length >= 2000 && (!best || width > best->width))
        best = lumbra::PreviewCandidate{offsets[0], length, width, height};
    }
    return best;
  }

 private:
  bool holds(std::uint64_t at, std::uint64_t n) const { return at + n <= b_.size(); }
  std::uint32_t byte(std::uint64_t at) const { return static_cast<std::uint8_t>(b_[at]); }
  std::uint32_t u16(std::uint64_t at) const {
    return little_ ? byte(at) | byte(at + 1) << 8 : byte(at) << 8 | byte(at + 1);
  }
  std::uint32_t u32(std::uint64_t at) const {
    return little_ ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
  }
  static std::uint64_t size_of(std::uint32_t type) {
    return type == 1 ? 1 : type == 3 ? 2 : type == 4 ? 4 : 0;
  }
  std::uint32_t value(std::uint32_t type, std::uint64_t at) const {
    return type == 1 ? byte(at) : type == 3 ? u16(at) : type == 4 ? u32(at) : 0;
  }
  std::vector<std::uint32_t> array(std::uint64_t e) const {
    std::vector<std::uint32_t> out;
    const std::uint32_t type = u16(e + 2);
    const std::uint64_t size = size_of(type), count = u32(e + 4);
    if (size == 0) return out;
    const std::uint64_t start = count * size <= 4 ? e + 8 : u32(e + 8);
    for (std::uint64_t i = 0; i < count && i < 4096 && holds(start + i * size, size); ++i)
      out.push_back(value(type, start + i * size));
    return out;
  }

  std::string_view b_;
  bool little_;
};

bool same(const std::optional<lumbra::PreviewCandidate>& a,
          const std::optional<lumbra::PreviewCandidate>& b) {
  if (!a || !b) return !a && !b;
  return a->offset == b->offset && a->length == b->length && a->width == b->width &&
         a->height == b->height;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const auto candidate = lumbra::find_preview_candidate(bytes);
  if (candidate) {
    check(candidate->width >= 320);
    check(candidate->length >= 2000);
    // 4096 strips of at most 0xFFFFFFFF bytes each.
    check(candidate->length <= 4096ull * 0xFFFFFFFFull);
    check(candidate->offset <= 0xFFFFFFFFull);
  }
  if (const auto plain = Plain(bytes).walk()) check(same(candidate, *plain));

  if (lumbra::is_standard_jpeg(bytes)) check(size >= 4 && data[0] == 0xFF && data[1] == 0xD8);
  // Most inputs would stop at the start-of-image test; give them one so the
  // marker walk itself is exercised.
  std::string jpeg = "\xFF\xD8";
  jpeg.append(bytes);
  lumbra::is_standard_jpeg(jpeg);
  return 0;
}
