#include "app/rename_plan.h"

#include "contract/media.h"
#include "contract/path_text.h"
#include "contract/text.h"
#include "contract/unicode.h"
#include "platform/fs.h"
#include "platform/paths.h"

#include <fmt/format.h>

#include <climits>

namespace lumbra {

namespace {

constexpr const char* REASON_GONE = "文件已不存在";

// Names are judged by bytes against the file system's limit; Linux file
// systems take at most 255 even when they claim more.
constexpr std::size_t NAME_BYTES_MAX = 255;

// Built in one allocation: a candidate makes one path per file of its group.
std::string joined(std::string_view folder, std::string_view name, std::string_view tail) {
  std::string out;
  out.reserve(folder.size() + name.size() + tail.size());
  out.append(folder).append(name).append(tail);
  return out;
}

}  // namespace

// Control characters go as the naming rules take them out, a NUL among them
// (the system would end the name there and rename to a name nobody approved).
std::string clean_name(std::string_view proposal) {
  std::string name = strip_forbidden_chars(proposal);
  std::erase_if(name, [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  return soft_trim(name);
}

// Without the dots and spaces the cut may leave at its end.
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

std::string name_tail(std::string_view ext, unsigned counter) {
  std::string out;
  if (counter >= 2) out = fmt::format("-{}", counter);
  if (!ext.empty()) {
    out.push_back('.');
    out.append(ext);
  }
  return out;
}

std::string GroupPlanner::path_key(std::string_view path) { return path_identity(path); }

void GroupPlanner::note_followers(const std::vector<AnalysisResult>& results) {
  if (!options_.pairs) return;
  for (const auto& r : results)
    if (follower(r)) followers_[path_key(*r.follows)].push_back(&r);
}

// The raws that follow this result and can go with it: same name, same folder.
std::vector<const AnalysisResult*> GroupPlanner::followers_of(const AnalysisResult& leader) {
  std::vector<const AnalysisResult*> out;
  if (followers_.empty()) return out;
  const auto it = followers_.find(path_key(leader.path));
  if (it == followers_.end()) return out;
  for (const AnalysisResult* f : it->second) {
    if (f->proposed_name != leader.proposed_name || platform::holds_nul(f->path) ||
        parent_path_text(f->path) != parent_path_text(leader.path))
      continue;
    if (!handled_.insert(path_key(f->path)).second) continue;
    out.push_back(f);
  }
  return out;
}

std::optional<platform::FileId> GroupPlanner::present(const std::string& path) const {
  if (simulate_ && freed_.contains(path_key(path))) return std::nullopt;
  return ops_.id(path);
}

bool GroupPlanner::taken(const std::string& candidate) const {
  if (!simulate_) return !known_taken_.empty() && known_taken_.contains(path_key(candidate));
  const std::string key = path_key(candidate);
  if (claimed_.contains(key)) return true;
  if (freed_.contains(key)) return false;
  return ops_.taken(candidate);
}

GroupPlanner::Folder& GroupPlanner::folder_facts(const std::string& folder) {
  // Files come folder by folder: the last one asked for is most often the next.
  if (last_folder_ != folders_.end() && last_folder_->first == folder) return last_folder_->second;
  auto it = folders_.find(folder);
  if (it == folders_.end()) {
    const std::string native = platform::text_to_native(folder.empty() ? "." : folder);
    it = folders_.emplace(folder, Folder{std::min(platform::name_max(native), NAME_BYTES_MAX)})
             .first;
  }
  last_folder_ = it;
  return it->second;
}

int GroupPlanner::folder_write_error(const std::string& folder) {
  Folder& facts = folder_facts(folder);
  if (facts.write_error < 0)
    facts.write_error =
        platform::folder_write_error(platform::text_to_native(folder.empty() ? "." : folder));
  return facts.write_error;
}

std::optional<Group> GroupPlanner::group(const AnalysisResult& r, std::vector<Skip>& skips) {
  const std::string& path = r.path;
  const auto skip = [&](const std::string& p, std::string reason) {
    skips.push_back({p, std::move(reason)});
    return std::nullopt;
  };
  if (r.error) return skip(path, *r.error);
  if (r.proposed_name.empty()) return skip(path, "无建议名");
  if (platform::holds_nul(path)) return skip(path, platform::NUL_IN_PATH_TEXT);
  // A bare root (or nothing) has no folder to rename in.
  if (path.find_first_not_of('/') == std::string::npos) return skip(path, "无法确定所在目录");
  Group g;
  g.name = clean_name(r.proposed_name);
  if (g.name.empty()) return skip(path, "净化后名字为空");
  const std::string_view folder = parent_path_text(path);
  g.folder = std::string(folder);
  g.name_max = folder_facts(g.folder).name_max;
  if (!g.folder.empty() && g.folder.back() != '/') g.folder.push_back('/');

  const auto followers = followers_of(r);
  const auto leader = present(path);
  if (!leader) {
    // A raw whose picture is gone is renamed on its own.
    for (const AnalysisResult* f : followers) handled_.erase(path_key(f->path));
    return skip(path, REASON_GONE);
  }
  g.members.push_back({&path, *leader, extension_lower(path), {}, {}});
  for (const AnalysisResult* f : followers) {
    const auto id = present(f->path);
    if (!id) {
      skip(f->path, REASON_GONE);
      continue;
    }
    std::string ext = extension_lower(f->path);
    // "A.CR2" and "A.cr2" would get one name: the later one goes on its own.
    bool clash = false;
    for (const auto& m : g.members) clash = clash || m.ext == ext;
    if (clash) {
      handled_.erase(path_key(f->path));
      continue;
    }
    g.members.push_back({&f->path, *id, std::move(ext), {}, {}});
  }
  if (options_.sidecars) {
    for (auto& m : g.members) {
      for (Sidecar& s : sidecars_.claim(*m.path)) {
        // One gone by now is left out, as the real run would find it gone.
        if (const auto id = present(s.path)) {
          m.sidecars.push_back(std::move(s));
          m.sidecar_ids.push_back(*id);
        }
      }
    }
  }
  return g;
}

void GroupPlanner::release_followers(const Group& group) {
  for (std::size_t k = 1; k < group.members.size(); ++k) {
    handled_.erase(path_key(*group.members[k].path));
    sidecars_.release(group.members[k].sidecars);
  }
}

Candidate GroupPlanner::candidate(const Group& g, unsigned counter) const {
  Candidate out;
  // The most bytes a name of the group adds after the shared new stem.
  std::size_t longest = 0;
  for (const auto& m : g.members) {
    const std::string tail = name_tail(m.ext, counter);
    longest = std::max(longest, tail.size());
    for (const Sidecar& s : m.sidecars) longest = std::max(longest, sidecar_name(s, "", tail).size());
  }
  if (longest >= g.name_max) {
    out.status = CandidateStatus::NoRoom;
    return out;
  }
  // Too long a name fails every rename: shortened, it still says what it shows.
  const std::size_t budget = g.name_max - longest;
  std::string shortened;
  if (g.name.size() > budget) shortened = shorten_name(g.name, budget);
  const std::string_view name = g.name.size() > budget ? std::string_view(shortened) : g.name;
  if (name.empty()) {
    out.status = CandidateStatus::NoRoom;
    return out;
  }
  out.plan.reserve(g.members.size());
  for (const auto& m : g.members) {
    const std::string tail = name_tail(m.ext, counter);
    MemberPlan p{m.path, {*m.path, joined(g.folder, name, tail), m.id}, {}};
    p.sidecars.reserve(m.sidecars.size());
    for (std::size_t k = 0; k < m.sidecars.size(); ++k) {
      const Sidecar& s = m.sidecars[k];
      std::string to;
      to.reserve(g.folder.size() + name.size() + tail.size() + s.ending.size());
      to.append(g.folder);
      append_sidecar_name(to, s, name, tail);
      // "A.xmp" stays as it is when only "A.JPG" becomes "A.jpg".
      if (!same_path_text(to, s.path)) p.sidecars.push_back({s.path, std::move(to), m.sidecar_ids[k]});
    }
    out.plan.push_back(std::move(p));
  }
  if (same_path_text(out.plan[0].move.to, *g.members[0].path)) {
    out.status = CandidateStatus::Unchanged;
    return out;
  }
  for (const MemberPlan& p : out.plan) {
    bool too_long = p.move.to.size() >= PATH_MAX;
    for (const Move& m : p.sidecars) too_long = too_long || m.to.size() >= PATH_MAX;
    if (too_long) {
      out.status = CandidateStatus::PathTooLong;
      return out;
    }
  }
  return out;
}

bool GroupPlanner::any_taken(const std::vector<MemberPlan>& plan) const {
  for (const MemberPlan& p : plan) {
    if (taken(p.move.to)) return true;
    for (const Move& m : p.sidecars)
      if (taken(m.to)) return true;
  }
  return false;
}

void GroupPlanner::claim(const std::vector<MemberPlan>& plan) {
  for (const MemberPlan& p : plan) {
    claimed_.insert(path_key(p.move.to));
    freed_.insert(path_key(p.move.from));
    for (const Move& m : p.sidecars) {
      claimed_.insert(path_key(m.to));
      freed_.insert(path_key(m.from));
    }
  }
}

}  // namespace lumbra
