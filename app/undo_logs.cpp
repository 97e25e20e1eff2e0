#include "app/undo_logs.h"

#include "contract/media.h"
#include "contract/path_text.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/rename.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>

namespace lumbra {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG_PREFIX = "lumbra_undo_";

// Our own folder under the state home, made private, or none.
std::optional<fs::path> private_dir() {
  if (auto state = platform::state_home()) {
    const fs::path own = *state / platform::APP_IDENTIFIER;
    if (!platform::create_private_dir(own)) return own;
  }
  return std::nullopt;
}

// The private folder first, then the temporary folder: a log there is lost at
// the next boot, but better than none.
std::vector<fs::path> log_dirs() {
  std::vector<fs::path> dirs;
  if (auto own = private_dir()) dirs.push_back(*own);
  dirs.push_back(platform::temp_dir());
  return dirs;
}

// "lumbra_undo_{seconds}[-{n}].json" → (seconds, n); none for any other name.
std::optional<std::pair<long long, unsigned>> log_order(std::string_view name) {
  if (!name.starts_with(LOG_PREFIX) || !name.ends_with(".json")) return std::nullopt;
  std::string_view rest = name.substr(LOG_PREFIX.size(), name.size() - LOG_PREFIX.size() - 5);
  const auto number = [](std::string_view digits) -> std::optional<long long> {
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    long long value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    return value;
  };
  unsigned n = 1;
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    const auto counter = number(rest.substr(dash + 1));
    if (!counter || *counter > 1000000) return std::nullopt;
    n = static_cast<unsigned>(*counter);
    rest = rest.substr(0, dash);
  }
  const auto seconds = number(rest);
  if (!seconds) return std::nullopt;
  return std::pair{*seconds, n};
}

struct Found {
  fs::path path;
  std::pair<long long, unsigned> order;
};

// Logs in `dir` that this user owns and no one else may change: a log names
// the files an undo renames, so one planted by someone else is never offered.
std::vector<Found> logs_in(const fs::path& dir) {
  std::vector<Found> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const auto order = log_order(entry.path().filename().native());
    if (!order) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
      continue;
    found.push_back({entry.path(), *order});
  }
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return a.order > b.order; });
  return found;
}

void prune(const fs::path& dir) {
  const auto found = logs_in(dir);
  for (std::size_t i = UNDO_HISTORY_MAX; i < found.size(); ++i)
    platform::remove_file(found[i].path.native());
}

std::string local_minute(long long seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return "";
  char text[32];
  return std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local) ? text : "";
}

// The folder every old path is in: their parents' shared leading components.
std::string common_folder(const Json& log) {
  std::vector<std::string_view> shared;
  bool first = true;
  bool rooted = false;
  for (const auto& value : log) {
    const std::string_view parent = parent_path_text(value.get_ref<const std::string&>());
    std::vector<std::string_view> parts;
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

}  // namespace

std::optional<std::string> write_undo_log(std::vector<TextPair> pairs) {
  std::sort(pairs.begin(), pairs.end(),
            [](const TextPair& a, const TextPair& b) { return a.key < b.key; });
  const std::string text = dump_pretty_texts(pairs);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  const std::string stem = fmt::format("{}{}", LOG_PREFIX, std::max<long long>(seconds, 0));
  for (const fs::path& dir : log_dirs()) {
    // Written aside in full, then given a name no other log has: a crash
    // never leaves half a log, and two runs in one second keep both.
    const fs::path staged = dir / fmt::format(".{}.{}.part", stem, ::getpid());
    if (platform::write_file_atomic(staged, text, 0600)) continue;
    // After every log of this second, even one undone since: the newest sorts first.
    unsigned first = 1;
    for (const Found& f : logs_in(dir))
      if (f.order.first == seconds) first = std::max(first, f.order.second + 1);
    for (unsigned n = first; n < first + 100; ++n) {
      const fs::path file = dir / (n == 1 ? stem + ".json" : fmt::format("{}-{}.json", stem, n));
      const auto moved = platform::rename_no_replace(staged.native(), file.native());
      if (moved.status == platform::RenameStatus::Renamed) {
        prune(dir);
        return platform::path_to_text(file.native());
      }
      if (moved.status == platform::RenameStatus::Failed) break;
    }
    platform::remove_file(staged.native());
  }
  return std::nullopt;
}

std::vector<UndoBatch> undo_history() {
  std::vector<Found> found;
  for (const fs::path& dir : log_dirs()) {
    auto here = logs_in(dir);
    found.insert(found.end(), here.begin(), here.end());
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.order > b.order; });
  std::vector<UndoBatch> batches;
  for (const Found& f : found) {
    const auto read = platform::read_file(f.path.native());
    if (!read.bytes) continue;
    const auto parsed = read_json(*read.bytes, false);
    if (!parsed || !parsed.value->is_object() || parsed.value->empty()) continue;
    const Json& log = *parsed.value;
    if (!std::all_of(log.begin(), log.end(), [](const Json& v) { return v.is_string(); }))
      continue;
    batches.push_back({platform::path_to_text(f.path.native()), local_minute(f.order.first),
                       common_folder(log), log.size()});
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
