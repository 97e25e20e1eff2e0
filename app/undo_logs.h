#pragma once
// Where the undo logs of rename batches are kept, the batches not yet undone
// (newest first), and the fifty-batch limit.

#include "contract/json.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lumbra {

// The most batches kept; older logs are removed when a batch ends.
inline constexpr std::size_t UNDO_HISTORY_MAX = 50;

// A folder logs are written to: our private state folder, or, when that
// cannot be used, the shared temporary folder.
struct LogPlace {
  std::string folder;  // as the file system has it
  bool shared = false;
};
std::vector<LogPlace> log_places();

// One more than the batch number of any log kept: batches are ordered by
// when they ran, never by a clock that may have been set back.
std::uint64_t next_batch_number();

// Removes the logs beyond the newest UNDO_HISTORY_MAX batches; never `keep`
// (the log just written) nor a log someone is undoing or writing.
void prune_undo_logs(const std::string& keep);

struct UndoBatch {
  std::string log_path;   // path text
  std::string time;       // local time the batch ran, "YYYY-MM-DD HH:MM"
  std::string folder;     // the folder all its files were in (readable text)
  std::size_t count = 0;  // renames it made that are still to undo
};

// The logs this user wrote that are still there: in the private state folder,
// and ours in the temporary folder. Unreadable logs are left out.
std::vector<UndoBatch> undo_history();
Json undo_history_json(const std::vector<UndoBatch>& batches);

}  // namespace lumbra
