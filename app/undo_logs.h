#pragma once
// The undo logs of rename batches: where they are kept, writing one, and the
// batches not yet undone, newest first. A log maps each new path to the old one.

#include "contract/json.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace lumbra {

// The most batches kept; older logs are removed when a new one is written.
inline constexpr std::size_t UNDO_HISTORY_MAX = 50;

// Writes the log under a name no other log has (never replacing one) and
// answers its path text; none when it could not be written anywhere.
std::optional<std::string> write_undo_log(std::vector<TextPair> pairs);

struct UndoBatch {
  std::string log_path;  // path text
  std::string time;      // local time the batch ran, "YYYY-MM-DD HH:MM"
  std::string folder;    // the folder all its files were in (readable text)
  std::size_t count = 0;  // files in the log
};

// The logs this user wrote that are still there: in the private state folder,
// and ours in the temporary folder. Unreadable logs are left out.
std::vector<UndoBatch> undo_history();
Json undo_history_json(const std::vector<UndoBatch>& batches);

}  // namespace lumbra
