#pragma once
// The file operations renames and their journal go through, on path texts
// (given to the file system as the bytes they stand for). One object serves one
// run: it holds the folder it works in open. Tests wrap them to stage races,
// refusals and a program killed at a chosen moment.

#include "platform/log_file.h"
#include "platform/paths.h"
#include "platform/rename.h"

#include <optional>
#include <string>
#include <string_view>

namespace lumbra {

class FileOps {
 public:
  virtual ~FileOps() = default;
  // Anything at the name, a link that leads nowhere too: what the rename refuses.
  // Most path texts are their bytes already: those go to the system without a copy.
  virtual bool taken(const std::string& path) {
    platform::NativePath scratch;
    return platform::name_taken(platform::native_path_of(path, scratch));
  }
  // Which file is at the name now; none when nothing is.
  virtual std::optional<platform::FileId> id(const std::string& path, int* error = nullptr) {
    platform::NativePath scratch;
    return folder_.file_id(platform::native_path_of(path, scratch), error);
  }
  virtual platform::RenameResult rename(const std::string& from, const std::string& to) {
    platform::NativePath from_scratch, to_scratch;
    return folder_.rename_no_replace(platform::native_path_of(from, from_scratch),
                                     platform::native_path_of(to, to_scratch));
  }
  // Every record of a batch's journal goes through here.
  virtual bool append(platform::LogFile& log, std::string_view bytes, int* error) {
    return log.append(bytes, error);
  }

 private:
  // Renames and undos go folder by folder: one open folder serves a whole run.
  platform::FolderHandle folder_;
};

}  // namespace lumbra
