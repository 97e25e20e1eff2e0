#pragma once
// Renaming a batch back from its undo log.

#include "app/file_ops.h"
#include "surface/answer.h"

#include <string>

namespace lumbra {

// Renames back, newest rename first, each file only when the file at the new
// name is the very one the batch renamed, never replacing anything; passes
// repeat while something still moves, so chains come back whole. Answers the
// number restored. What could still be restored later stays in the log; the
// log goes when nothing does. Reads only the user's own logs.
Answer undo(const std::string& log_path, FileOps& ops);

}  // namespace lumbra
