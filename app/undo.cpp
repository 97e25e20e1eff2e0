#include "app/undo.h"

#include "app/journal.h"
#include "contract/path_text.h"
#include "platform/fs.h"
#include "platform/log_file.h"

#include <cerrno>

namespace lumbra {

namespace {

enum class Fate { Pending, Restored, Dropped };

// Refusals in the user's words: a log names the files an undo renames, so only
// one the user wrote, and nobody else could have changed, is ever read.
std::optional<std::string> refusal(const platform::OwnedRead& read) {
  using platform::OwnedReadStatus;
  switch (read.status) {
    case OwnedReadStatus::Read: return std::nullopt;
    case OwnedReadStatus::Failed: return "读取撤销日志失败：" + read.error;
    case OwnedReadStatus::Link:
      return std::string("读取撤销日志失败：这里是一个指向别处的链接，不是撤销日志本身，为安全起见不读取");
    case OwnedReadStatus::NotRegular:
      return std::string("读取撤销日志失败：这里不是一个普通文件");
    case OwnedReadStatus::Foreign:
      return std::string(
          "读取撤销日志失败：这份日志不属于当前用户，或者别人也能改动它，为安全起见不按它改名");
    case OwnedReadStatus::Busy:
      return std::string("这批重命名正在进行或正在撤销（可能在另一个窗口里），稍后再试");
  }
  return std::string("读取撤销日志失败");
}

// Whether the folder of `path` is there at all: a drive that is not plugged
// in does not mean its files are gone.
bool folder_present(FileOps& ops, const std::string& path) {
  const std::string_view folder = parent_path_text(path);
  return folder.empty() || ops.id(std::string(folder)).has_value();
}

}  // namespace

Answer undo(const std::string& log_path, FileOps& ops) {
  const std::string native_log = platform::text_to_native(log_path);
  platform::OwnedRead read = platform::read_own_log(native_log);
  if (auto refused = refusal(read)) return Answer::error(std::move(*refused));
  auto parsed = parse_journal(read.bytes);
  if (!parsed.journal) return Answer::error("撤销日志格式不对：" + parsed.error);
  Journal& journal = *parsed.journal;
  std::vector<JournalEntry>& entries = journal.entries;

  // Until it ends, a finished batch's log says an undo began: cut short, its
  // count is then read from the files, as for a batch cut short. Logs of
  // earlier versions are one object and stay as they are.
  if (journal.batch != 0 && journal.done && read.bytes.ends_with('\n'))
    read.lock.append(JOURNAL_UNDOING_LINE, nullptr);
  std::vector<Fate> fate(entries.size(), Fate::Pending);
  std::uint64_t restored = 0;
  // Newest first undoes a chain (w→v, then x→w) in one pass; a name that is
  // freed by a later step of the pass is taken up in the next.
  for (bool moved = true; moved;) {
    moved = false;
    for (std::size_t k = entries.size(); k-- > 0;) {
      if (fate[k] != Fate::Pending) continue;
      const JournalEntry& e = entries[k];
      // A name holding a NUL names no file and is never renamed.
      if (platform::holds_nul(e.to) || platform::holds_nul(e.from)) {
        fate[k] = Fate::Dropped;
        continue;
      }
      const auto now = ops.id(e.to);
      if (!now) continue;  // judged once every pass is over
      if (e.id && *now != *e.id) {
        fate[k] = Fate::Dropped;  // another file took the name since: never ours to move
        continue;
      }
      if (ops.rename(e.to, e.from).status == platform::RenameStatus::Renamed) {
        fate[k] = Fate::Restored;
        ++restored;
        moved = true;
      }
    }
  }

  // Kept for a later undo: files still at their new names whose old names are
  // taken or that would not move, and files on a drive that is not there now.
  Journal rest{journal.batch, journal.time, {}, std::nullopt};
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (fate[k] != Fate::Pending) continue;
    JournalEntry& e = entries[k];
    if (ops.id(e.to)) {
      rest.entries.push_back(std::move(e));
    } else if (e.id && ops.id(e.from) == e.id) {
      continue;  // never renamed, or already back
    } else if (!folder_present(ops, e.to)) {
      rest.entries.push_back(std::move(e));
    }
  }
  if (rest.entries.empty()) {
    platform::remove_file(native_log);
  } else {
    // Failing to rewrite keeps the whole log: a later undo skips what is back.
    // Windows replaces no file we hold open: the hold ends here.
    read.lock = platform::LogFile();
    platform::write_file_atomic(native_log, encode_journal(rest), 0600, platform::Links::Replace);
  }
  return Answer::value(restored);
}

}  // namespace lumbra
