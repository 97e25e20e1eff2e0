/*
 * Decodes HEIF-family photos and pulls out their Exif through libheif. open_heif is the shared
 * first step: it starts the library once, reads the whole file within a size bound and opens its
 * primary picture. heif_to_ppm then decodes that picture into an in-memory PPM, and heif_exif
 * copies out its Exif block. is_heif and is_heif_file decide from the ftyp box alone, without
 * libheif, whether a file takes this path.
 */
#include "media/heif.h"

#include "platform/fs.h"

#include <libheif/heif.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace lumbra {

namespace {

// Far above any real photo; a larger file is not read into memory whole.
constexpr std::uint64_t MAX_HEIF_BYTES = 1ull << 30;

// The function-local static runs heif_init once, on the first call, and the language makes that
// first initialisation thread-safe.
void init_library() {
  // Reference counted by libheif; held for the life of the program.
  static const bool done = [] {
    heif_init(nullptr);
    return true;
  }();
  (void)done;
}

// Deleters that free each libheif object with its own release call when its unique_ptr goes away.
struct ContextFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleFree {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageFree {
  void operator()(heif_image* i) const { heif_image_release(i); }
};

// The file and the primary picture's handle; the bytes must outlive both.
struct Opened {
  // Declared first, so it is destroyed last, after the handle and the context that point into it.
  std::string bytes;
  std::unique_ptr<heif_context, ContextFree> context;
  std::unique_ptr<heif_image_handle, HandleFree> primary;
};

// Opened lives on the heap so that moving the result never moves the string whose buffer the
// context reads from. Asking for one byte past the bound tells a file of exactly MAX_HEIF_BYTES,
// which is accepted, from a larger one.
Expected<std::unique_ptr<Opened>> open_heif(const std::string& path) {
  init_library();
  auto opened = std::make_unique<Opened>();
  auto bytes = platform::read_regular_head(platform::os_native(path), MAX_HEIF_BYTES + 1);
  if (!bytes) return Failure{"无法读取文件"};
  if (bytes->size() > MAX_HEIF_BYTES) return Failure{"文件过大"};
  opened->bytes = std::move(*bytes);
  opened->context.reset(heif_context_alloc());
  if (!opened->context) return Failure{"内存不足"};
  heif_error error = heif_context_read_from_memory_without_copy(
      opened->context.get(), opened->bytes.data(), opened->bytes.size(), nullptr);
  if (error.code != heif_error_Ok) return Failure{error.message};
  heif_image_handle* primary = nullptr;
  error = heif_context_get_primary_image_handle(opened->context.get(), &primary);
  if (error.code != heif_error_Ok) return Failure{error.message};
  opened->primary.reset(primary);
  return opened;
}

std::uint32_t be32(std::string_view b, std::size_t pos) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[pos])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[pos + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[pos + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[pos + 3]));
}

}  // namespace

bool is_heif(std::string_view head) {
  // An "ftyp" box first, naming a still-image brand as its main brand or as
  // one it is compatible with (a video's box names none of these).
  if (head.size() < 12 || head.substr(4, 4) != "ftyp") return false;
  static constexpr std::string_view brands[] = {"heic", "heix", "heim", "heis", "hevc",
                                                "hevx", "mif1", "mif2", "msf1", "avif"};
  const auto listed = [](std::string_view brand) {
    for (const auto b : brands)
      if (b == brand) return true;
    return false;
  };
  if (listed(head.substr(8, 4))) return true;
  // The first four bytes give the ftyp box's size, and compatible brands start at 16, after the
  // major brand and the four-byte minor version. A size of 24 checks brands at 16 and 20; a size
  // beyond the bytes read is clamped to them.
  const std::size_t box = std::min<std::size_t>(be32(head, 0), head.size());
  for (std::size_t at = 16; at + 4 <= box; at += 4)
    if (listed(head.substr(at, 4))) return true;
  return false;
}

bool is_heif_file(const std::string& path) {
  const auto head = platform::read_regular_head(platform::os_native(path), 4096);
  return head && is_heif(*head);
}

Expected<std::string> heif_to_ppm(const std::string& path) {
  auto opened = open_heif(path);
  if (!opened) return Failure{opened.error()};
  heif_image* decoded = nullptr;
  const heif_error error =
      heif_decode_image(opened.value()->primary.get(), &decoded, heif_colorspace_RGB,
                        heif_chroma_interleaved_RGB, nullptr);
  if (error.code != heif_error_Ok) return Failure{error.message};
  const std::unique_ptr<heif_image, ImageFree> image(decoded);

  const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
  int stride = 0;
  const std::uint8_t* plane =
      heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  // A stride below three bytes a pixel cannot hold a row. Any larger stride is padding, which is
  // left out because only width*3 bytes are copied from each row's start.
  if (!plane || width <= 0 || height <= 0 || stride < width * 3) return Failure{"解码结果为空"};

  // For a 4000x3000 picture: the header "P6\n4000 3000\n255\n", then 3000 rows of 12000 bytes.
  std::string ppm = fmt::format("P6\n{} {}\n255\n", width, height);
  const auto row = static_cast<std::size_t>(width) * 3;
  ppm.reserve(ppm.size() + row * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y)
    ppm.append(reinterpret_cast<const char*>(plane + static_cast<std::ptrdiff_t>(y) * stride), row);
  return ppm;
}

std::optional<std::string> heif_exif(const std::string& path) {
  auto opened = open_heif(path);
  if (!opened) return std::nullopt;
  heif_image_handle* primary = opened.value()->primary.get();
  heif_item_id id = 0;
  // Only the first Exif block's ID is asked for; a picture with none gives none.
  if (heif_image_handle_get_list_of_metadata_block_IDs(primary, "Exif", &id, 1) < 1)
    return std::nullopt;
  const std::size_t size = heif_image_handle_get_metadata_size(primary, id);
  // Under four bytes there is no offset to read.
  if (size < 4) return std::nullopt;
  std::string block(size, '\0');
  if (heif_image_handle_get_metadata(primary, id, block.data()).code != heif_error_Ok)
    return std::nullopt;
  // Four bytes give where the TIFF header starts after them; many writers put
  // "Exif\0\0" in between.
  std::size_t start = 4 + std::size_t{be32(block, 0)};
  // Four zero bytes, then "Exif\0\0", then "II…": start is 4, moves to 10 and the result begins at
  // the byte order mark. An offset past the block's end gives none.
  if (start < block.size() &&
      std::string_view(block).substr(start, 6) == std::string_view("Exif\0\0", 6))
    start += 6;
  if (start >= block.size()) return std::nullopt;
  return block.substr(start);
}

}  // namespace lumbra
