#include "app/apply.h"

#include "app/journal.h"
#include "app/rename_run.h"
#include "app/undo_logs.h"

#include "contract/media.h"
#include "contract/path_text.h"
#include "platform/fs.h"
#include "platform/paths.h"

#include <algorithm>
#include <unordered_map>

namespace lumbra {

namespace {

constexpr const char* REASON_NO_ROOM = "扩展名太长，放不下新名字";
constexpr const char* REASON_PATH_TOO_LONG = "新路径超出系统允许的长度";
constexpr const char* REASON_NO_FREE_NAME = "找不到空着的新名字，没有改名";

// The search for a free name ends: far beyond any real folder, and a file
// system that refuses every name still lets the run end.
constexpr unsigned COUNTER_MAX = 100000;

struct Renamed {
  const std::string* from;  // the stored result's path; the lock keeps it alive
  std::string to;
  std::vector<Move> sidecars;  // renamed with it
};

class ApplyRun {
 public:
  ApplyRun(bool dry_run, const ApplyOptions& options, FileOps& ops)
      : dry_run_(dry_run), ops_(ops), planner_(ops, options, dry_run) {}

  GroupPlanner& planner() { return planner_; }

  // Both runs judge every name alike; the dry run only stands in for the renames.
  void visit(const AnalysisResult& r) {
    if (planner_.handled(r.path)) return;  // renamed with its picture
    if (stopped_) return skip(r.path, *stopped_);
    auto group = planner_.group(r, skipped_);
    if (!group) return;
    bool planned_just_now = true;
    for (unsigned counter = 1; counter <= COUNTER_MAX; ++counter) {
      Candidate candidate = planner_.candidate(*group, counter);
      switch (candidate.status) {
        case CandidateStatus::NoRoom: return skip_group(*group, REASON_NO_ROOM);
        case CandidateStatus::PathTooLong: return skip_group(*group, REASON_PATH_TOO_LONG);
        case CandidateStatus::Unchanged:
          planner_.release_followers(*group);
          return skip(r.path, "名字没变");
        case CandidateStatus::Ready: break;
      }
      if (dry_run_) {
        // The rename would be refused before it looked at the new name.
        if (const int error = planner_.folder_write_error(group->folder))
          return skip_group(*group, "重命名失败：" + platform::os_error_text(error));
        if (planner_.any_taken(candidate.plan)) continue;
        planner_.claim(candidate.plan);
        for (MemberPlan& p : candidate.plan) record(p, std::move(p.sidecars));
        return;
      }
      if (planner_.any_taken(candidate.plan)) continue;
      if (!journal_) {
        journal_ = JournalWriter::begin(ops_, &journal_error_);
        if (!journal_) return stop(*group);
      }
      // A retry comes after renames and put-backs: each file is looked at again.
      GroupRun run = run_group(candidate.plan, *journal_, ops_, !planned_just_now);
      planned_just_now = false;
      made_ += run.made;
      switch (run.result) {
        case GroupResult::Done:
          for (std::size_t k = 0; k < candidate.plan.size(); ++k)
            record(candidate.plan[k], std::move(run.sidecars_moved[k]));
          return;
        case GroupResult::Taken:
          planner_.note_taken(run.taken_path);
          continue;
        case GroupResult::Failed: return skip_group(*group, run.reason);
        case GroupResult::Broken: return report_broken(candidate.plan, run);
        case GroupResult::JournalFailed:
          journal_error_ = run.reason;
          return stop(*group);
      }
    }
    skip_group(*group, REASON_NO_FREE_NAME);
  }

  Answer finish() {
    // No log, no rename: when nothing could be recorded nothing was renamed.
    if (!dry_run_ && made_ == 0 && !journal_error_.empty())
      return Answer::error("没有改任何文件名：撤销日志写不进去（" + journal_error_ +
                           "），改了名就没法撤销");
    Json log_path = nullptr;
    if (journal_) {
      if (made_ == 0) {
        journal_->discard();
      } else {
        // Without its end line the log still undoes all it recorded.
        journal_->finish(made_, nullptr);
        log_path = platform::path_to_text(journal_->path());
        prune_undo_logs(journal_->path());
      }
    }
    // Built member by member, moving the texts: initializer lists would copy them.
    Json renamed = Json::array();
    renamed.get_ref<Json::array_t&>().reserve(renamed_.size());
    for (auto& r : renamed_) {
      Json item = move_json(*r.from, std::move(r.to), 1);
      Json sidecars = Json::array();
      sidecars.get_ref<Json::array_t&>().reserve(r.sidecars.size());
      for (auto& m : r.sidecars) sidecars.push_back(move_json(std::move(m.from), std::move(m.to)));
      item.get_ref<Json::object_t&>().emplace("sidecars", std::move(sidecars));
      renamed.push_back(std::move(item));
    }
    Json skipped = Json::array();
    for (auto& s : skipped_) {
      std::string name = readable_name_text(last_segment(s.path));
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
    return Answer::value(std::move(out));
  }

 private:
  void skip(const std::string& path, std::string reason) {
    skipped_.push_back({path, std::move(reason)});
  }

  // A member that has (or would have) its new name, with the companions that moved with it.
  void record(MemberPlan& member, std::vector<Move> sidecars) {
    renamed_.push_back({member.path, std::move(member.move.to), std::move(sidecars)});
  }

  void skip_group(const Group& group, const std::string& reason) {
    for (const auto& m : group.members) skip(*m.path, reason);
  }

  // The journal failed: no further file is renamed, since it could not be undone.
  void stop(const Group& group) {
    stopped_ = "撤销日志写不进去（" + journal_error_ + "），为了能撤销，没有改名";
    skip_group(group, *stopped_);
  }

  // Exactly what is on disk: the files that stand renamed, and the others with the reason.
  void report_broken(std::vector<MemberPlan>& plan, GroupRun& run) {
    bool told = false;
    for (std::size_t k = 0; k < plan.size(); ++k) {
      if (run.member_moved[k]) {
        record(plan[k], std::move(run.sidecars_moved[k]));
      } else {
        skip(*plan[k].path, run.reason);
        told = true;
      }
    }
    if (!told) skip(run.failed_path, run.reason);
  }

  // Names are for people: bytes that are not UTF-8 are shown decoded, the paths keep them.
  // Room is kept for `more` members the caller adds.
  static Json move_json(std::string from, std::string to, std::size_t more = 0) {
    std::string from_name = readable_name_text(last_segment(from));
    std::string to_name = readable_name_text(last_segment(to));
    Json item = json_object(4 + more);
    // Added as they come: a member set by [] is made empty first, then replaced.
    auto& members = item.get_ref<Json::object_t&>();
    members.emplace("from", Json(std::move(from)));
    members.emplace("to", Json(std::move(to)));
    members.emplace("fromName", Json(std::move(from_name)));
    members.emplace("toName", Json(std::move(to_name)));
    return item;
  }

  bool dry_run_;
  FileOps& ops_;
  GroupPlanner planner_;
  std::optional<JournalWriter> journal_;
  std::string journal_error_;
  std::optional<std::string> stopped_;
  std::size_t made_ = 0;
  std::vector<Renamed> renamed_;
  std::vector<Skip> skipped_;
};

// The results in the order of `order` (the paths as the page lists them), the others
// after them as stored. Analyses finish in any order; the list is what the user sees.
std::vector<const AnalysisResult*> in_order(const std::vector<AnalysisResult>& results,
                                            const std::vector<std::string>& order) {
  std::unordered_map<std::string, std::size_t> rank;
  rank.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) rank.try_emplace(path_identity(order[i]), i);
  std::vector<std::pair<std::size_t, const AnalysisResult*>> ranked;
  ranked.reserve(results.size());
  for (const auto& r : results) {
    const auto found = order.empty() ? rank.end() : rank.find(path_identity(r.path));
    ranked.emplace_back(found == rank.end() ? order.size() : found->second, &r);
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const AnalysisResult*> out;
  out.reserve(ranked.size());
  for (const auto& [position, r] : ranked) out.push_back(r);
  return out;
}

}  // namespace

Answer apply(const Session& session, bool dry_run, FileOps& ops, const ApplyOptions& options,
             const std::vector<std::string>& order) {
  return session.with_results([&](const std::vector<AnalysisResult>& results) {
    ApplyRun run(dry_run, options, ops);
    run.planner().note_followers(results);
    const auto ordered = in_order(results, order);
    // Pictures before the raws that follow them, whatever order they were stored in;
    // a raw its picture did not take along is judged on its own afterwards.
    for (const AnalysisResult* r : ordered)
      if (!run.planner().follower(*r)) run.visit(*r);
    for (const AnalysisResult* r : ordered)
      if (run.planner().follower(*r)) run.visit(*r);
    return run.finish();
  });
}

}  // namespace lumbra
