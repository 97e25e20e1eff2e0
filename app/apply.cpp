#include "app/apply.h"

#include "contract/path_text.h"
#include "contract/text.h"
#include "platform/fs.h"
#include "platform/paths.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>

namespace lumbra {

namespace {

struct Renamed {
  const std::string* from;  // the stored result's path; the lock keeps it alive
  std::string to;
};

struct Skipped {
  std::string path;
  std::string reason;
};

// "{folder}/{clean}[-{counter}][.{ext}]": the counter from 2 on.
std::string candidate_path(std::string_view folder, std::string_view clean, std::string_view ext,
                           unsigned counter) {
  std::string out;
  out.reserve(folder.size() + clean.size() + ext.size() + 16);
  out.append(folder);
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out.push_back('/');
  out.append(clean);
  if (counter >= 2) fmt::format_to(std::back_inserter(out), "-{}", counter);
  if (!ext.empty()) {
    out.push_back('.');
    out.append(ext);
  }
  return out;
}

class ApplyRun {
 public:
  ApplyRun(bool dry_run, FileOps& ops) : dry_run_(dry_run), ops_(ops) {}

  void visit(const AnalysisResult& r) {
    if (r.error) return skip(r.path, *r.error);
    if (r.proposed_name.empty()) return skip(r.path, "无建议名");
    const std::string& path = r.path;
    // A bare root (or nothing) has no folder to rename in.
    if (path.find_first_not_of("/\\") == std::string::npos) return skip(path, "无法确定所在目录");
    const std::string_view folder = parent_path_text(path);
    const std::string ext = extension_lower(path);
    const std::string clean = strip_forbidden_chars(r.proposed_name);
    if (clean.empty()) return skip(path, "净化后名字为空");

    for (unsigned counter = 1;; ++counter) {
      std::string candidate = candidate_path(folder, clean, ext, counter);
      if (same_path_text(candidate, path)) return skip(path, "名字没变");
      if (dry_run_) {
        if (ops_.exists(candidate)) continue;
        return renamed_.push_back({&path, std::move(candidate)});
      }
      // No look beforehand: the rename itself refuses a taken name, at the very
      // moment it happens, and we go on to the next name.
      const auto result = ops_.rename(path, candidate);
      if (result.status == platform::RenameStatus::TargetExists) continue;
      if (result.status == platform::RenameStatus::Failed)
        return skip(path, "重命名失败：" + platform::os_error_text(result.error));
      return renamed_.push_back({&path, std::move(candidate)});
    }
  }

  Json finish() {
    Json log_path = dry_run_ || renamed_.empty() ? Json(nullptr) : write_log();
    // Built member by member, moving the texts: initializer lists would copy them.
    Json renamed = Json::array();
    renamed.get_ref<Json::array_t&>().reserve(renamed_.size());
    for (auto& r : renamed_) {
      std::string from_name(last_segment(*r.from)), to_name(last_segment(r.to));
      Json item = json_object(4);
      item["from"] = *r.from;
      item["to"] = std::move(r.to);
      item["fromName"] = std::move(from_name);
      item["toName"] = std::move(to_name);
      renamed.push_back(std::move(item));
    }
    Json skipped = Json::array();
    for (auto& s : skipped_) {
      std::string name(last_segment(s.path));
      Json item = json_object(3);
      item["path"] = std::move(s.path);
      item["name"] = std::move(name);
      item["reason"] = std::move(s.reason);
      skipped.push_back(std::move(item));
    }
    Json out = json_object(3);
    out["renamed"] = std::move(renamed);
    out["skipped"] = std::move(skipped);
    out["logPath"] = std::move(log_path);
    return out;
  }

 private:
  void skip(const std::string& path, std::string reason) {
    skipped_.push_back({path, std::move(reason)});
  }

  // New path → old path, keys in byte order; null when it could not be written.
  Json write_log() const {
    std::vector<TextPair> pairs;
    pairs.reserve(renamed_.size());
    for (const auto& r : renamed_) pairs.push_back({r.to, *r.from});
    std::sort(pairs.begin(), pairs.end(),
              [](const TextPair& a, const TextPair& b) { return a.key < b.key; });
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    const auto file =
        platform::temp_dir() / fmt::format("lumbra_undo_{}.json", std::max<long long>(seconds, 0));
    // Written aside and moved into place: a crash never leaves half a log.
    if (platform::write_file_atomic(file, dump_pretty_texts(pairs), 0600)) return nullptr;
    return platform::path_to_text(file.native());
  }

  bool dry_run_;
  FileOps& ops_;
  std::vector<Renamed> renamed_;
  std::vector<Skipped> skipped_;
};

}  // namespace

Json apply(const Session& session, bool dry_run, FileOps& ops) {
  return session.with_results([&](const std::vector<AnalysisResult>& results) {
    ApplyRun run(dry_run, ops);
    for (const auto& r : results) run.visit(r);
    return run.finish();
  });
}

Answer undo(const std::string& log_path, FileOps& ops) {
  const auto read = platform::read_file(log_path);
  if (!read.bytes) return Answer::error("读取撤销日志失败：" + read.error);
  // Sorted by the new path's bytes; a repeated key keeps its last value.
  const auto parsed = read_json_sorted(*read.bytes);
  if (!parsed) return Answer::error("撤销日志格式不对：" + parsed.error);
  const nlohmann::json& log = *parsed.value;
  if (!log.is_object())
    return Answer::error("撤销日志格式不对：invalid type: " + describe_json(Json(log)) +
                         ", expected a map");
  for (const auto& value : log)
    if (!value.is_string())
      return Answer::error("撤销日志格式不对：invalid type: " + describe_json(Json(value)) +
                           ", expected a string");

  std::uint64_t restored = 0;
  for (auto it = log.begin(); it != log.end(); ++it) {
    const std::string& now = it.key();
    const std::string& before = it->get_ref<const std::string&>();
    if (!ops.exists(now) || ops.exists(before)) continue;
    if (ops.rename(now, before).status == platform::RenameStatus::Renamed) ++restored;
  }
  platform::remove_file(log_path);
  return Answer::value(restored);
}

}  // namespace lumbra
