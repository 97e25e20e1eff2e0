#pragma once
// Numbers read from a TIFF structure in its own byte order. Offsets come from
// the file, so they are 64-bit (offset + length never wraps) and every read
// must be preceded by a holds() check.

#include <cstdint>
#include <string_view>

namespace lumbra {

class TiffBytes {
 public:
  TiffBytes(std::string_view bytes, bool little) : bytes_(bytes), little_(little) {}

  std::uint64_t length() const { return bytes_.size(); }
  bool holds(std::uint64_t offset, std::uint64_t length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }

  std::uint8_t u8(std::uint64_t offset) const {
    return static_cast<std::uint8_t>(bytes_[static_cast<std::size_t>(offset)]);
  }
  std::uint16_t u16(std::uint64_t offset) const {
    const std::uint16_t a = u8(offset), b = u8(offset + 1);
    return static_cast<std::uint16_t>(little_ ? (b << 8) | a : (a << 8) | b);
  }
  std::uint32_t u32(std::uint64_t offset) const {
    const std::uint32_t a = u16(offset), b = u16(offset + 2);
    return little_ ? (b << 16) | a : (a << 16) | b;
  }
  std::uint64_t u64(std::uint64_t offset) const {
    const std::uint64_t a = u32(offset), b = u32(offset + 4);
    return little_ ? (b << 32) | a : (a << 32) | b;
  }

  std::string_view bytes() const { return bytes_; }

 private:
  std::string_view bytes_;
  bool little_;
};

}  // namespace lumbra
