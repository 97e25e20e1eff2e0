// Location tags and drone subtitle files come from anywhere: any text gives a
// usable point or none, never a crash.

#include "media/gps.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& point : {lumbra::parse_iso6709(text), lumbra::first_srt_point(text)})
    if (point && !lumbra::usable_point(*point)) std::abort();
  return 0;
}
