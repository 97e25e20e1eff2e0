#include "app/apply.h"

#include "app/sidecars.h"
#include "app/undo_logs.h"

#include "contract/media.h"
#include "contract/path_text.h"
#include "contract/text.h"
#include "contract/unicode.h"
#include "platform/fs.h"
#include "platform/paths.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <map>
#include <set>

namespace lumbra {

namespace {

namespace fs = std::filesystem;

constexpr const char* REASON_NUL_IN_PATH = "路径含有空字符，无法交给文件系统";
constexpr const char* REASON_GONE = "文件已不存在";
constexpr const char* REASON_TOO_LONG = "扩展名太长，放不下新名字";
constexpr const char* REASON_PATH_TOO_LONG = "新路径超出系统允许的长度";

// Names are judged by bytes against the file system's limit; Linux file
// systems take at most 255 even when they claim more.
constexpr std::size_t NAME_BYTES_MAX = 255;

struct Move {
  std::string from;
  std::string to;
  bool raw = false;  // a raw following its picture, not a companion file
};

struct Renamed {
  const std::string* from;  // the stored result's path; the lock keeps it alive
  std::string to;
  std::vector<Move> sidecars;  // renamed with it
};

struct Skipped {
  std::string path;
  std::string reason;
};

// On Linux only "/" separates; a "\\" is part of a name.
std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The lower-cased text after the last dot of the file name; none for a name
// whose only dot leads it.
std::string lowered_extension(std::string_view path) {
  const std::string_view name = last_component(path);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view ext = name.substr(dot + 1);
  std::string out(ext);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) return unicode::to_lower(ext);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The proposal as a file name: forbidden characters out, and control
// characters out as the naming rules take them out, a NUL among them (the
// system would end the name there and rename to a name nobody approved).
std::string clean_name(std::string_view proposal) {
  std::string name = strip_forbidden_chars(proposal);
  std::erase_if(name, [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  return soft_trim(name);
}

// The longest start of `name`, cut between characters as the eye sees them,
// that fits in `budget` bytes, without the dots and spaces the cut may leave
// at its end.
std::string shorten_name(const std::string& name, std::size_t budget) {
  if (name.size() <= budget) return name;
  std::size_t lo = 0, hi = budget;  // grapheme counts: lo fits, hi + 1 does not
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    if (unicode::first_graphemes(name, mid).size() <= budget)
      lo = mid;
    else
      hi = mid - 1;
  }
  std::string out = soft_trim(unicode::first_graphemes(name, lo));
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return out;
}

// "[-{counter}][.{ext}]": the counter from 2 on.
std::string name_tail(std::string_view ext, unsigned counter) {
  std::string out;
  if (counter >= 2) out = fmt::format("-{}", counter);
  if (!ext.empty()) {
    out.push_back('.');
    out.append(ext);
  }
  return out;
}

class ApplyRun {
 public:
  ApplyRun(bool dry_run, const ApplyOptions& options, FileOps& ops)
      : dry_run_(dry_run), options_(options), ops_(ops) {}

  // Raws named after a picture (RAW+JPEG) go with that picture, as one group.
  void note_followers(const std::vector<AnalysisResult>& results) {
    if (!options_.pairs) return;
    for (const auto& r : results)
      if (r.follows && !r.error) followers_[path_identity(*r.follows)].push_back(&r);
  }

  bool follower(const AnalysisResult& r) const {
    return options_.pairs && r.follows && !r.error;
  }

  // Both runs judge every name alike; the dry run only stands in for the
  // rename, keeping track of the names the real run would have used and freed.
  void visit(const AnalysisResult& r) {
    if (handled_.contains(path_identity(r.path))) return;  // renamed with its picture
    if (r.error) return skip(r.path, *r.error);
    if (r.proposed_name.empty()) return skip(r.path, "无建议名");
    const std::string& path = r.path;
    if (platform::holds_nul(path)) return skip(path, REASON_NUL_IN_PATH);
    // A bare root (or nothing) has no folder to rename in.
    if (path.find_first_not_of('/') == std::string::npos) return skip(path, "无法确定所在目录");
    const std::string_view folder = parent_path_text(path);
    const std::string clean = clean_name(r.proposed_name);
    if (clean.empty()) return skip(path, "净化后名字为空");
    const std::size_t limit = folder_facts(folder).name_max;
    // The file, the raws that follow it, and each one's companions move as one
    // group under one stem.
    std::vector<Member> group = {member(path)};
    for (const AnalysisResult* f : followers_of(r)) group.push_back(member(f->path));

    for (unsigned counter = 1;; ++counter) {
      std::size_t longest = 0;
      for (const Member& m : group)
        longest = std::max(longest, longest_tail(name_tail(m.ext, counter), m.sidecars));
      if (longest >= limit) return skip_group(group, REASON_TOO_LONG);
      // Too long a name fails every rename: shortened, it still says what it shows.
      const std::string name = shorten_name(clean, limit - longest);
      if (name.empty()) return skip_group(group, REASON_TOO_LONG);
      std::string base(folder);
      if (!base.empty() && base.back() != '/') base.push_back('/');
      std::vector<Planned> plan;
      for (const Member& m : group) plan.push_back(planned(m, base, name, counter));
      if (same_path_text(plan[0].to, path)) {
        release_followers(group);
        return skip(path, "名字没变");
      }
      if (any_too_long(plan)) return skip_group(group, REASON_PATH_TOO_LONG);
      if (dry_run_) {
        // The rename looks for its file before it looks at the new name.
        if (!present(path)) return skip_group(group, REASON_GONE);
        if (const int error = folder_facts(folder).write_error)
          return skip_group(group, "重命名失败：" + platform::os_error_text(error));
        if (any_taken(plan)) continue;
        for (Planned& p : plan) {
          // A file gone by now is left out, as the real run leaves it out.
          std::erase_if(p.sidecars, [this](const Move& m) { return !present(m.from); });
          claimed_.insert(path_identity(p.to));
          freed_.insert(path_identity(*p.from));
          for (const Move& m : p.sidecars) {
            claimed_.insert(path_identity(m.to));
            freed_.insert(path_identity(m.from));
          }
          renamed_.push_back({p.from, std::move(p.to), std::move(p.sidecars)});
        }
        return;
      }
      // No look beforehand: the rename itself refuses a taken name, at the very
      // moment it happens, and we go on to the next name.
      const auto result = ops_.rename(path, plan[0].to);
      if (result.status == platform::RenameStatus::TargetExists) continue;
      if (result.status == platform::RenameStatus::Failed) {
        if (result.error == ENOENT && !ops_.taken(path)) return skip_group(group, REASON_GONE);
        return skip_group(group, "重命名失败：" + platform::os_error_text(result.error));
      }
      std::vector<Move> moved = {{path, plan[0].to}};
      GroupOutcome outcome = move_all(plan[0].sidecars);
      moved.insert(moved.end(), outcome.moved.begin(), outcome.moved.end());
      for (std::size_t k = 1; k < plan.size() && outcome.done; ++k) {
        std::vector<Move> segment = {{*plan[k].from, plan[k].to, true}};
        segment.insert(segment.end(), plan[k].sidecars.begin(), plan[k].sidecars.end());
        outcome = move_all(segment);
        moved.insert(moved.end(), outcome.moved.begin(), outcome.moved.end());
        // What actually moved is what is reported and logged.
        if (outcome.done) {
          if (segment.empty() || !same_path_text(segment[0].from, *plan[k].from)) {
            plan[k].to.clear();  // the raw itself was gone: its companions still follow
            plan[k].sidecars = std::move(segment);
          } else {
            plan[k].sidecars.assign(segment.begin() + 1, segment.end());
          }
        }
      }
      if (outcome.done) {
        for (Planned& p : plan)
          if (!p.to.empty()) renamed_.push_back({p.from, std::move(p.to), std::move(p.sidecars)});
        return;
      }
      // The group goes back as it was; a taken name of any of its files means another stem.
      roll_back(std::move(moved));
      if (outcome.taken) continue;
      return skip_group(group, outcome.reason);
    }
  }

  Json finish() {
    Json log_path =
        dry_run_ || (renamed_.empty() && stranded_.empty()) ? Json(nullptr) : write_log();
    // Built member by member, moving the texts: initializer lists would copy them.
    Json renamed = Json::array();
    renamed.get_ref<Json::array_t&>().reserve(renamed_.size());
    for (auto& r : renamed_) {
      Json item = move_json(*r.from, std::move(r.to), 1);
      Json sidecars = Json::array();
      for (auto& m : r.sidecars) sidecars.push_back(move_json(std::move(m.from), std::move(m.to)));
      item["sidecars"] = std::move(sidecars);
      renamed.push_back(std::move(item));
    }
    Json skipped = Json::array();
    for (auto& s : skipped_) {
      std::string name = readable_path_text(last_segment(s.path));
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

  // Names are for people: bytes that are not UTF-8 are shown decoded, the paths keep them.
  // Room is kept for `more` members the caller adds.
  static Json move_json(std::string from, std::string to, std::size_t more = 0) {
    std::string from_name = readable_path_text(last_segment(from));
    std::string to_name = readable_path_text(last_segment(to));
    Json item = json_object(4 + more);
    item["from"] = std::move(from);
    item["to"] = std::move(to);
    item["fromName"] = std::move(from_name);
    item["toName"] = std::move(to_name);
    return item;
  }

  // The most bytes a name of the group adds after the shared new stem.
  static std::size_t longest_tail(const std::string& tail, const std::vector<Sidecar>& sidecars) {
    std::size_t longest = tail.size();
    for (const Sidecar& s : sidecars)
      longest = std::max(longest, sidecar_name(s, "", tail).size());
    return longest;
  }

  struct GroupOutcome {
    bool done = false;
    bool taken = false;  // a companion's new name was in use
    std::string reason;  // why the group is skipped otherwise
    std::vector<Move> moved;
  };

  // The group's first file has its new name: the others follow, each refusing a
  // taken name. One that is gone meanwhile is left out of `moves`.
  GroupOutcome move_all(std::vector<Move>& moves) {
    GroupOutcome out;
    for (auto it = moves.begin(); it != moves.end();) {
      const auto result = ops_.rename(it->from, it->to);
      if (result.status == platform::RenameStatus::Renamed) {
        out.moved.push_back(*it++);
        continue;
      }
      if (result.status == platform::RenameStatus::Failed && result.error == ENOENT &&
          !ops_.taken(it->from)) {
        it = moves.erase(it);  // gone meanwhile: nothing to keep together
        continue;
      }
      if (result.status == platform::RenameStatus::TargetExists) {
        out.taken = true;
      } else {
        out.reason = (it->raw ? "" : "附属文件 ") + readable_path_text(last_segment(it->from)) +
                     " 改名失败：" + platform::os_error_text(result.error);
      }
      return out;
    }
    out.done = true;
    return out;
  }

  // Renames back, last first. What cannot go back stays listed in the undo log.
  void roll_back(std::vector<Move> moved) {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it)
      if (ops_.rename(it->to, it->from).status != platform::RenameStatus::Renamed)
        stranded_.push_back(*it);
  }

  // One file of a group and the companions that belong to it.
  struct Member {
    const std::string* path;
    std::string ext;
    std::vector<Sidecar> sidecars;
  };
  Member member(const std::string& path) {
    return {&path, lowered_extension(path),
            options_.sidecars ? sidecars_.claim(path) : std::vector<Sidecar>{}};
  }

  // The member's new path at `counter`, and its companions' moves.
  struct Planned {
    const std::string* from;
    std::string to;
    std::vector<Move> sidecars;
  };
  static Planned planned(const Member& m, const std::string& base, const std::string& name,
                         unsigned counter) {
    const std::string tail = name_tail(m.ext, counter);
    Planned p{m.path, base + name + tail, {}};
    for (const Sidecar& sidecar : m.sidecars) {
      std::string to = base + sidecar_name(sidecar, name, tail);
      // "A.xmp" stays as it is when only "A.JPG" becomes "A.jpg".
      if (!same_path_text(to, sidecar.path)) p.sidecars.push_back({sidecar.path, std::move(to)});
    }
    return p;
  }

  static bool any_too_long(const std::vector<Planned>& plan) {
    for (const Planned& p : plan) {
      if (p.to.size() >= PATH_MAX) return true;
      for (const Move& m : p.sidecars)
        if (m.to.size() >= PATH_MAX) return true;
    }
    return false;
  }

  bool any_taken(const std::vector<Planned>& plan) const {
    for (std::size_t k = 0; k < plan.size(); ++k) {
      if ((k == 0 || present(*plan[k].from)) && taken(plan[k].to)) return true;
      for (const Move& m : plan[k].sidecars)
        if (present(m.from) && taken(m.to)) return true;
    }
    return false;
  }

  // The raws that follow this result and can go with it: same name, same folder.
  std::vector<const AnalysisResult*> followers_of(const AnalysisResult& leader) {
    std::vector<const AnalysisResult*> out;
    const auto it = followers_.find(path_identity(leader.path));
    if (it == followers_.end()) return out;
    for (const AnalysisResult* f : it->second) {
      if (f->proposed_name != leader.proposed_name || platform::holds_nul(f->path) ||
          parent_path_text(f->path) != parent_path_text(leader.path))
        continue;
      if (!handled_.insert(path_identity(f->path)).second) continue;
      out.push_back(f);
    }
    return out;
  }

  // Followers go back to being judged on their own.
  void release_followers(const std::vector<Member>& group) {
    for (std::size_t k = 1; k < group.size(); ++k) handled_.erase(path_identity(*group[k].path));
  }

  void skip_group(const std::vector<Member>& group, const std::string& reason) {
    for (const Member& m : group) skip(*m.path, reason);
  }

  // Whether the real run would find the name in use by the time it got here.
  bool taken(const std::string& candidate) const {
    const std::string id = path_identity(candidate);
    if (claimed_.contains(id)) return true;
    return !freed_.contains(id) && ops_.taken(candidate);
  }

  bool present(const std::string& path) const {
    const std::string id = path_identity(path);
    if (freed_.contains(id)) return false;
    return claimed_.contains(id) || ops_.taken(path);
  }

  // Facts about a folder, looked up once per run: most files share a few folders.
  struct Folder {
    std::size_t name_max;
    int write_error;
  };
  const Folder& folder_facts(std::string_view folder) {
    const std::string key(folder.empty() ? "." : folder);
    auto it = folders_.find(key);
    if (it == folders_.end()) {
      const std::string native = platform::text_to_native(key);
      const Folder facts{std::min(platform::name_max(native), NAME_BYTES_MAX),
                         dry_run_ ? platform::folder_write_error(native) : 0};
      it = folders_.emplace(key, facts).first;
    }
    return it->second;
  }

  // New path → old path, keys in byte order; null when it could not be written.
  Json write_log() const {
    std::vector<TextPair> pairs;
    pairs.reserve(renamed_.size());
    for (const auto& r : renamed_) {
      pairs.push_back({r.to, *r.from});
      for (const auto& m : r.sidecars) pairs.push_back({m.to, m.from});
    }
    for (const auto& m : stranded_) pairs.push_back({m.to, m.from});
    auto written = write_undo_log(std::move(pairs));
    return written ? Json(std::move(*written)) : Json(nullptr);
  }

  bool dry_run_;
  ApplyOptions options_;
  FileOps& ops_;
  SidecarFinder sidecars_;
  // Leader path identity → the raws that follow it; raws already renamed with theirs.
  std::map<std::string, std::vector<const AnalysisResult*>> followers_;
  std::set<std::string> handled_;
  std::vector<Renamed> renamed_;
  // Renamed, then not renamed back when their group was undone: kept in the log.
  std::vector<Move> stranded_;
  std::vector<Skipped> skipped_;
  // Identities of names the dry run has handed out and of the files it moved away.
  std::set<std::string> claimed_, freed_;
  std::map<std::string, Folder> folders_;
};

}  // namespace

Json apply(const Session& session, bool dry_run, FileOps& ops, const ApplyOptions& options) {
  return session.with_results([&](const std::vector<AnalysisResult>& results) {
    ApplyRun run(dry_run, options, ops);
    run.note_followers(results);
    // Pictures before the raws that follow them, whatever order they were stored in;
    // a raw its picture did not take along is judged on its own afterwards.
    for (const auto& r : results)
      if (!run.follower(r)) run.visit(r);
    for (const auto& r : results)
      if (run.follower(r)) run.visit(r);
    return run.finish();
  });
}

Answer undo(const std::string& log_path, FileOps& ops) {
  const std::string native_log = platform::text_to_native(log_path);
  const auto read = platform::read_file(native_log);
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
    // A name holding a NUL names no file and is never renamed.
    if (!ops.taken(now) || ops.taken(before)) continue;
    if (ops.rename(now, before).status == platform::RenameStatus::Renamed) ++restored;
  }
  platform::remove_file(native_log);
  return Answer::value(restored);
}

}  // namespace lumbra
