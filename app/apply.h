#pragma once
// Turning the session's proposals into real renames, with an undo log, and
// renaming back from such a log.

#include "app/answer.h"
#include "app/session.h"
#include "platform/paths.h"
#include "platform/rename.h"

#include <string>

namespace lumbra {

// The file operations renames go through, on path texts (given to the file
// system as the bytes they stand for). Tests wrap them to stage races.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // Anything at the name, a link that leads nowhere too: what the rename refuses.
  virtual bool taken(const std::string& path) {
    return platform::name_taken(platform::text_to_native(path));
  }
  virtual platform::RenameResult rename(const std::string& from, const std::string& to) {
    return platform::rename_no_replace(platform::text_to_native(from),
                                       platform::text_to_native(to));
  }
};

struct ApplyOptions {
  // Companion files (app/sidecars.h) are renamed with their media file.
  bool sidecars = true;
  // A raw that follows a picture (RAW+JPEG) is renamed with it, under one stem.
  bool pairs = true;
};

// The ApplyOutcome: what was (or would be) renamed, each with the companions
// renamed with it (`sidecars`), what was skipped and why, and the undo log of
// a real run. Holds the session's results lock throughout.
Json apply(const Session& session, bool dry_run, FileOps& ops, const ApplyOptions& options = {});

// Renames back what the log lists; answers the number restored.
Answer undo(const std::string& log_path, FileOps& ops);

}  // namespace lumbra
