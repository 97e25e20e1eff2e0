/*
 * Lists the undo logs in every log place and sorts them newest first by batch, time, counter and
 * name. That one listing serves the next batch number, pruning beyond UNDO_HISTORY_MAX, and the
 * history shown to the user. A log enters the listing only when read_own_log reports it as
 * readable. The history then reads each log whole, counts the renames still standing and leaves
 * out batches with none.
 */
#include "app/undo_logs.h"

#include "app/journal.h"
#include "contract/path_text.h"
#include "platform/fs.h"
#include "platform/log_file.h"
#include "platform/paths.h"
#include "platform/rename.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <tuple>

namespace lumbra {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG_PREFIX = "lumbra_undo_";

// Logs of earlier versions carry no batch number: "lumbra_undo_{seconds}[-{n}].json".
std::pair<long long, unsigned> name_order(std::string_view name) {
  // Takes the text between the prefix and the five-character ".json"; logs_in checks both before
  // calling, so the cut stays inside the name.
  std::string_view rest = name.substr(LOG_PREFIX.size(), name.size() - LOG_PREFIX.size() - 5);
  const auto number = [](std::string_view digits) -> long long {
    // More than 18 digits could overflow long long, so such a run, like any non-digit, gives -1.
    if (digits.empty() || digits.size() > 18) return -1;
    long long value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return -1;
      value = value * 10 + (c - '0');
    }
    return value;
  };
  unsigned n = 1;
  // E.g. "lumbra_undo_42-3.json" gives rest "42-3", counter 3 and time 42; a counter that is not a
  // number in 1..1000000 leaves 1.
  if (const std::size_t dash = rest.find_first_of("-_"); dash != std::string_view::npos) {
    const long long counter = number(rest.substr(dash + 1));
    if (counter > 0 && counter <= 1000000) n = static_cast<unsigned>(counter);
    rest = rest.substr(0, dash);
  }
  // A time that did not parse becomes 0, so that log sorts after those that did.
  return {std::max<long long>(number(rest), 0), n};
}

struct Found {
  std::string path;  // native
  std::uint64_t batch = 0;
  long long time = 0;
  unsigned counter = 1;
  std::string name;

  // Batch is compared first, so logs with a batch number sort ahead of logs of earlier versions
  // (batch 0), whatever their times.
  auto order() const { return std::tie(batch, time, counter, name); }
};

// Logs in `folder` that this user owns and no one else may change: a log names
// the files an undo renames, so one planted by someone else is never offered.
void logs_in(const std::string& folder, std::vector<Found>& found) {
  std::error_code ec;
  // An unreadable or missing folder sets ec and yields no entries, so that place adds nothing.
  for (const auto& entry : fs::directory_iterator(fs::path(folder), ec)) {
    const std::string name = entry.path().filename().native();
    if (!name.starts_with(LOG_PREFIX) || !name.ends_with(".json")) continue;
    Found f{entry.path().native(), 0, 0, 1, name};
    std::tie(f.time, f.counter) = name_order(name);
    // The first line is enough to place it; only the user's own logs open.
    const auto head = platform::read_own_log(f.path, 4096, /*take=*/false);
    // A log that fails this read is left out of every list, pruning included, so it is never
    // removed from here.
    if (head.status != platform::OwnedReadStatus::Read) continue;
    if (auto journal = parse_journal_head(head.bytes)) {
      f.batch = journal->batch;
      f.time = journal->time;
    }
    found.push_back(std::move(f));
  }
}

// Every log kept, newest batch first; logs of earlier versions after all others.
std::vector<Found> all_logs() {
  std::vector<Found> found;
  for (const LogPlace& place : log_places()) logs_in(place.folder, found);
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return a.order() > b.order(); });
  return found;
}

std::string local_minute(long long seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return "";
  char text[32];
  // strftime gives 0 when the text does not fit, and the time then reads as empty, as when
  // localtime_r fails.
  return std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local) ? text : "";
}

// The folder every old path is in: their parents' shared leading components.
std::string common_folder(const std::vector<JournalEntry>& entries) {
  // E.g. parents "/a/b/c" and "/a/b/d" split into [a,b,c] and [a,b,d] and keep [a,b], giving
  // "/a/b"; only the first entry decides the leading slash.
  std::vector<std::string_view> shared;
  bool first = true;
  bool rooted = false;
  for (const JournalEntry& entry : entries) {
    const std::string_view parent = parent_path_text(entry.from);
    std::vector<std::string_view> parts;
    // Only text between two separators is kept, so doubled or trailing slashes add no empty
    // components.
    for (std::size_t at = 0; at <= parent.size();) {
      const std::size_t slash = std::min(parent.find('/', at), parent.size());
      if (slash > at) parts.push_back(parent.substr(at, slash - at));
      at = slash + 1;
    }
    if (first) {
      shared = std::move(parts);
      rooted = parent.starts_with('/');
      first = false;
      continue;
    }
    std::size_t same = 0;
    while (same < shared.size() && same < parts.size() && shared[same] == parts[same]) ++same;
    shared.resize(same);
  }
  std::string folder = rooted ? "/" : "";
  for (std::size_t i = 0; i < shared.size(); ++i) {
    if (i) folder += '/';
    folder += shared[i];
  }
  return readable_path_text(folder);
}

// Renames a batch made and that still stand: a batch or an undo cut short
// does not say how far it got, so its files tell.
std::size_t renames_standing(const Journal& journal) {
  // Otherwise an entry counts only if a file is at its new name and, when an id was recorded, it
  // is that same file.
  if (journal.done && !journal.undoing) return journal.entries.size();
  std::size_t count = 0;
  for (const JournalEntry& e : journal.entries) {
    const auto now = platform::file_id(platform::text_to_native(e.to));
    if (now && (!e.id || *now == *e.id)) ++count;
  }
  return count;
}

}  // namespace

std::vector<LogPlace> log_places() {
  std::vector<LogPlace> places;
  // The private folder is listed only when create_private_dir gives a false result for it; the
  // temporary folder is always listed, marked shared.
  if (auto state = platform::state_home()) {
    const fs::path own = *state / platform::APP_IDENTIFIER;
    if (!platform::create_private_dir(own)) places.push_back({own.native(), false});
  }
  places.push_back({platform::temp_dir().native(), true});
  return places;
}

std::uint64_t next_batch_number() {
  std::uint64_t newest = 0;
  // Logs without a batch count as 0, so with no numbered log the first batch is 1.
  for (const Found& f : all_logs()) newest = std::max(newest, f.batch);
  return newest + 1;
}

void prune_undo_logs(const std::string& keep) {
  const auto found = all_logs();
  // found is newest first, so indexes from UNDO_HISTORY_MAX on are the older logs; keep is matched
  // by native path text.
  for (std::size_t i = UNDO_HISTORY_MAX; i < found.size(); ++i)
    if (found[i].path != keep) platform::remove_unless_busy(found[i].path);
}

std::vector<UndoBatch> undo_history() {
  std::vector<UndoBatch> batches;
  for (const Found& f : all_logs()) {
    const auto read = platform::read_own_log(f.path, SIZE_MAX, /*take=*/false);
    if (read.status != platform::OwnedReadStatus::Read) continue;
    const auto parsed = parse_journal(read.bytes);
    if (!parsed.journal) continue;
    const std::size_t count = renames_standing(*parsed.journal);
    if (count == 0) continue;
    // The time is the head's when it parsed, else the one taken from the file name.
    batches.push_back({platform::path_to_text(f.path), local_minute(f.time),
                       common_folder(parsed.journal->entries), count});
  }
  return batches;
}

Json undo_history_json(const std::vector<UndoBatch>& batches) {
  Json list = Json::array();
  for (const UndoBatch& b : batches) {
    Json item = json_object(4);
    item["logPath"] = b.log_path;
    item["time"] = b.time;
    item["folder"] = b.folder;
    item["count"] = b.count;
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace lumbra
