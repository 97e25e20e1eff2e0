// File-system names from outside (folders on a user's disk, old archives):
// whatever the bytes, their path text is well-formed UTF-8 that gives back
// exactly those bytes, and the readable form and path order take any text.

#include "contract/path_text.h"
#include "contract/unicode.h"
#include "platform/paths.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

bool well_formed_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto s = lumbra::unicode::decode_at(text, i);
    if (s.value == 0xFFFD && text.substr(i, 3) != "\xEF\xBF\xBD") return false;
    i += s.length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string text = lumbra::platform::path_to_text(bytes);
  check(well_formed_utf8(text));
  check(lumbra::platform::text_to_native(text) == bytes);
  check(lumbra::platform::path_to_text(lumbra::platform::text_to_native(text)) == text);
  check(well_formed_utf8(lumbra::readable_path_text(text)));

  // Any text at all, as the page could send it.
  (void)lumbra::platform::text_to_native(bytes);
  (void)lumbra::readable_path_text(bytes);
  check(lumbra::compare_path_text(text, text) == 0);
  check(lumbra::path_identity(lumbra::path_identity(text)) == lumbra::path_identity(text));
  (void)lumbra::parent_path_text(bytes);
  return 0;
}
