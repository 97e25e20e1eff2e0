#pragma once
// Turning the session's proposals into real renames, with an undo log, and
// renaming back from such a log.

#include "app/answer.h"
#include "app/session.h"
#include "platform/rename.h"

#include <string>

namespace lumbra {

// The file operations renames go through. Tests wrap them to stage races.
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual bool exists(const std::string& path) { return platform::exists(path); }
  virtual platform::RenameResult rename(const std::string& from, const std::string& to) {
    return platform::rename_no_replace(from, to);
  }
};

// The ApplyOutcome: what was (or would be) renamed, what was skipped and why,
// and the undo log of a real run. Holds the session's results lock throughout.
Json apply(const Session& session, bool dry_run, FileOps& ops);

// Renames back what the log lists; answers the number restored.
Answer undo(const std::string& log_path, FileOps& ops);

}  // namespace lumbra
