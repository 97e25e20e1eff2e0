// The version file comes from a web server: whatever it holds, reading it and
// comparing what was found must neither crash nor misbehave.

#include "app/update.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto version = lumbra::find_latest_version(text)) {
    if (version->empty() || version->back() == '.') std::abort();
    // Comparison is antisymmetric and reflexive whatever the texts.
    const int ab = lumbra::compare_versions(*version, "1.2.7");
    const int ba = lumbra::compare_versions("1.2.7", *version);
    if ((ab > 0) != (ba < 0) || (ab == 0) != (ba == 0)) std::abort();
    if (lumbra::compare_versions(*version, *version) != 0) std::abort();
  }
  lumbra::compare_versions(text, text.substr(size / 2));
  lumbra::parse_update_url(text);
  return 0;
}
