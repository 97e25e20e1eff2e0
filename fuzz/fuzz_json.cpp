// JSON from outside (bridge bodies, page messages, the Ollama service's answers
// and undo logs): whatever the bytes, each reader reads or refuses them, and a
// value it read can be copied, printed and described like any other.

#include "contract/json.h"
#include "media/ollama.h"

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
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  for (const bool duplicates_refused : {true, false}) {
    const auto read = lumbra::read_json(text, duplicates_refused);
    check(read.value.has_value() == read.error.empty());
    if (!read) continue;
    const lumbra::Json copy = *read.value;
    const std::string printed = lumbra::dump_compact(copy);
    check(printed == lumbra::dump_compact(*read.value));
    (void)lumbra::dump_pretty(copy);
    (void)lumbra::describe_json(copy);
    // What was read reads back as itself.
    const auto again = lumbra::read_json(printed, duplicates_refused);
    check(again && *again.value == copy);
  }

  // The undo log's reader, and the copy its error texts make.
  if (const auto sorted = lumbra::read_json_sorted(text)) {
    const lumbra::Json converted(*sorted.value);
    (void)lumbra::describe_json(converted);
    (void)lumbra::dump_compact(converted);
  }

  // Ollama's error bodies, which may wrap JSON inside JSON.
  (void)lumbra::extract_error_text(text);
  return 0;
}
