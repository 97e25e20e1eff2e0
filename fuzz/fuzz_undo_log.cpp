// Undo logs as found on disk, whole, cut short by a crash, or edited by hand:
// the reader reads or refuses them, and what it read writes back as itself.

#include "app/journal.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = lumbra::parse_journal(text);
  check(read.journal.has_value() == read.error.empty());
  (void)lumbra::parse_journal_head(text);
  if (!read.journal || read.journal->batch == 0) return 0;
  // What is left after an undo is written in the same form and must read back.
  const auto again = lumbra::parse_journal(lumbra::encode_journal(*read.journal));
  check(again.journal.has_value());
  check(again.journal->entries.size() == read.journal->entries.size());
  for (std::size_t k = 0; k < again.journal->entries.size(); ++k) {
    check(again.journal->entries[k].from == read.journal->entries[k].from);
    check(again.journal->entries[k].to == read.journal->entries[k].to);
    check(again.journal->entries[k].id == read.journal->entries[k].id);
  }
  return 0;
}
