#pragma once
// The real run of one planned group: every rename recorded in the journal
// before it is made, every file checked to be the one planned just before it
// moves, and the group put back as it was when one of its files cannot move.

#include "app/file_ops.h"
#include "app/journal.h"
#include "app/rename_plan.h"

#include <string>
#include <vector>

namespace lumbra {

enum class GroupResult {
  Done,           // every file has its new name
  Taken,          // a new name was taken at the moment of its rename; the group is back
  Failed,         // a file could not move; the group is back
  Broken,         // a file could not move and not all of the group could go back
  JournalFailed,  // the renames could not be recorded: nothing was renamed
};

struct GroupRun {
  GroupResult result = GroupResult::Done;
  std::string reason;       // why, in the user's words, when not Done
  std::string failed_path;  // the file that could not move
  std::string taken_path;   // the new name found taken (Taken)
  // What stands renamed afterwards, member by member: its own move, and its companions'.
  std::vector<bool> member_moved;
  std::vector<std::vector<Move>> sidecars_moved;
  std::size_t made = 0;  // renames that stand
};

// With `recheck`, every file is checked to be the one planned just before it
// moves; a first attempt right after planning has just looked.
GroupRun run_group(const std::vector<MemberPlan>& plan, JournalWriter& journal, FileOps& ops,
                   bool recheck);

}  // namespace lumbra
