// The settings file is edited by hand and by other programs: any bytes must be
// read as a record or refused, never crash, and a record read must survive
// being written and read again unchanged.

#include "app/settings.h"
#include "contract/json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto parsed = lumbra::read_json(bytes, /*reject_duplicate_keys=*/true);
  if (!parsed) return 0;
  const auto decoded = lumbra::settings_from_json(*parsed.value);
  if (!decoded.value) return 0;
  const std::string written = lumbra::dump_pretty(lumbra::settings_to_json(*decoded.value));
  const auto again = lumbra::read_json(written, true);
  if (!again) std::abort();
  const auto redecoded = lumbra::settings_from_json(*again.value);
  if (!redecoded.value || !(*redecoded.value == *decoded.value)) std::abort();
  return 0;
}
