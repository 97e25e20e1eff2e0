#pragma once
// The undo journal of a rename batch, written ahead of the renames: the log
// exists (synced) before the first rename, and each rename is recorded with
// the identity of its file before it is made. One JSON record per line:
//
//   {"lumbraUndo":2,"batch":17,"time":1765940000}            the batch
//   {"from":"/a/x.jpg","to":"/a/海边.jpg","dev":2049,"ino":77}  a rename about to be made
//   {"notMade":3}                                             record 3 did not happen (or was put back)
//   {"done":12}                                               the batch ended, 12 renames made
//   {"undoing":true}                                          an undo of it began
//
// A batch cut short has no "done" line and may end in half a line. Logs of
// earlier versions are one object mapping each new path to its old one.

#include "app/file_ops.h"
#include "platform/log_file.h"
#include "platform/rename.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumbra {

struct JournalEntry {
  std::string from;
  std::string to;
  std::optional<platform::FileId> id;  // none in logs of earlier versions
};

struct Journal {
  std::uint64_t batch = 0;  // the order batches ran in; 0 for a log of an earlier version
  long long time = 0;       // seconds since 1970 when the batch began, by this machine's clock
  std::vector<JournalEntry> entries;  // renames made or begun, in batch order
  std::optional<std::size_t> done;    // renames made, when the batch ran to its end
  bool undoing = false;               // an undo began, and may have been cut short
};

// The line an undo adds before its first rename.
inline constexpr std::string_view JOURNAL_UNDOING_LINE = "{\"undoing\":true}\n";

struct JournalRead {
  std::optional<Journal> journal;
  std::string error;  // the reader's description when the bytes are no log
};
JournalRead parse_journal(std::string_view bytes);

// Only the batch line: enough to order logs without reading them whole.
std::optional<Journal> parse_journal_head(std::string_view first_bytes);

// A whole log in the current form, e.g. what is left of one after an undo.
std::string encode_journal(const Journal& journal);

// A rename the batch is about to make.
struct Intent {
  const std::string* from;
  const std::string* to;
  platform::FileId id;
};

// Syncs after this many renames: a power cut can cost the undo records of at
// most the renames since the last sync; a killed program costs nothing, since
// each record is with the system before its rename starts.
inline constexpr std::size_t JOURNAL_SYNC_EVERY = 1024;

class JournalWriter {
 public:
  // The log of a new batch, its first line synced; none, with the reason,
  // when no folder takes it.
  static std::optional<JournalWriter> begin(FileOps& ops, std::string* error);

  // Records renames about to be made, in one write; the index of the first.
  std::optional<std::size_t> intend(const std::vector<Intent>& intents, std::string* error);
  // A recorded rename that did not happen, or was put back.
  void not_made(std::size_t index);
  // The end line, synced.
  bool finish(std::size_t made, std::string* error);
  // Nothing was renamed: the log goes.
  void discard();

  // The log's path as the file system has it (bytes).
  const std::string& path() const { return log_.path(); }

 private:
  JournalWriter(FileOps& ops, platform::LogFile log) : ops_(&ops), log_(std::move(log)) {}
  bool write(const std::string& bytes, std::string* error);

  FileOps* ops_;
  platform::LogFile log_;
  std::size_t records_ = 0;
  std::size_t unsynced_ = 0;
};

}  // namespace lumbra
