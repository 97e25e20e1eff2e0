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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string text = lumbra::platform::path_to_text(bytes);
  check(lumbra::unicode::is_well_formed(text));
  check(lumbra::platform::text_to_native(text) == bytes);
  check(lumbra::platform::path_to_text(lumbra::platform::text_to_native(text)) == text);
  check(lumbra::unicode::is_well_formed(lumbra::readable_path_text(text)));

  // Any text at all, as the page could send it.
  (void)lumbra::platform::text_to_native(bytes);
  (void)lumbra::readable_path_text(bytes);
  check(lumbra::compare_path_text(text, text) == 0);
  check(lumbra::path_identity(lumbra::path_identity(text)) == lumbra::path_identity(text));
  (void)lumbra::parent_path_text(bytes);
  return 0;
}
