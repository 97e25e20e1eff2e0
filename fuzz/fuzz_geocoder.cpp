// The reverse geocoder reads two kinds of outside bytes: the service's answers
// and its own cache file, which anything may have rewritten. Neither may crash
// it, and a place taken from either is a usable name.

#include "contract/json.h"
#include "media/geocoder.h"
#include "media/http_call.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

// One file a process, removed when the fuzzer exits.
struct ScratchFile {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("fuzz_geocoder_" + std::to_string(::getpid()));
  ~ScratchFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

void check_place(const lumbra::Expected<std::string>& place) {
  if (!place) return;
  check(!place.value().empty());
  check(lumbra::http::valid_utf8(place.value()) == place.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // As an answer: the body is made valid UTF-8 before it is read, as the client does.
  if (const auto answer = lumbra::read_json(lumbra::http::valid_utf8(bytes), false))
    check_place(lumbra::place_from_answer(*answer.value));

  // As the cache file. The service address is refused for plain http, so the
  // lookup reads the file and sends nothing.
  static const ScratchFile scratch;
  std::ofstream(scratch.path, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
  lumbra::Geocoder geocoder({"fuzz", scratch.path});
  geocoder.set_service("http://192.0.2.1");
  check(!geocoder.place_for({22.543, 113.935}));
  return 0;
}
