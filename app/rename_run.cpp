/*
 * Carries out one planned group's renames in a fixed order: each member's move, then its
 * companions' moves, each become a step. Every step is recorded in the journal before any rename
 * is made. The renames then run until the first one that cannot go ahead, and the steps already
 * made are put back in reverse order. Afterwards the steps still renamed are tallied per member,
 * and the journal marks every other step as not made.
 */
#include "app/rename_run.h"

#include "contract/media.h"
#include "contract/path_text.h"
#include "platform/fs.h"

namespace lumbra {

namespace {

// One rename of the group. `state` stays Planned until the rename runs: Made once renamed, Dropped
// when a companion vanished first, Back once undone, Stranded when the undo failed.
struct Step {
  const Move* move;
  std::size_t member;
  bool sidecar;
  enum { Planned, Made, Dropped, Back, Stranded } state = Planned;
};

std::string shown(const std::string& path) { return readable_path_text(last_segment(path)); }

// Why a step could not move, said of that file.
std::string failure_text(const Step& step, std::size_t index, const std::string& cause) {
  // Index 0 is always the group's media file, so its message names no file.
  if (index == 0) return "重命名失败：" + cause;
  return (step.sidecar ? "附属文件 " : "") + shown(step.move->from) + " 改名失败：" + cause;
}

}  // namespace

GroupRun run_group(const std::vector<MemberPlan>& plan, JournalWriter& journal, FileOps& ops,
                   bool recheck) {
  GroupRun out;
  std::size_t files = 0;
  for (const MemberPlan& p : plan) files += 1 + p.sidecars.size();
  std::vector<Step> steps;
  std::vector<Intent> intents;
  steps.reserve(files);
  intents.reserve(files);
  for (std::size_t m = 0; m < plan.size(); ++m) {
    // Step i's journal record is *first + i, so steps must keep exactly the order of the intents
    // built from them.
    steps.push_back({&plan[m].move, m, false});
    for (const Move& s : plan[m].sidecars) steps.push_back({&s, m, true});
  }
  for (const Step& s : steps) intents.push_back({&s.move->from, &s.move->to, s.move->id});
  const auto first = journal.intend(intents, &out.reason);
  if (!first) {
    out.result = GroupResult::JournalFailed;
    return out;
  }

  // Equal to steps.size() while nothing has stopped; otherwise the index of the step that could
  // not move.
  std::size_t stopped = steps.size();
  const auto stop = [&](std::size_t i, GroupResult result, std::string reason) {
    out.result = result;
    out.reason = std::move(reason);
    stopped = i;
  };
  // The loop ends as soon as stop() sets `stopped`, so no later step is tried after a failure.
  for (std::size_t i = 0; i < steps.size() && stopped == steps.size(); ++i) {
    Step& step = steps[i];
    const Move& move = *step.move;
    if (recheck) {
      const auto now = ops.id(move.from);
      // Another file took the name since it was planned: not the file the user approved.
      if (now && *now != move.id) {
        stop(i, GroupResult::Failed,
             i == 0 ? std::string("改名前一刻这个文件被换成了另一个，没有动它")
                    : shown(move.from) + " 在改名前一刻被换成了另一个文件，没有动它");
        continue;
      }
    }
    const auto renamed = ops.rename(move.from, move.to);
    if (renamed.status == platform::RenameStatus::Renamed) {
      step.state = Step::Made;
    } else if (renamed.status == platform::RenameStatus::TargetExists) {
      stop(i, GroupResult::Taken, shown(move.to) + " 在改名的一瞬间被别的文件占用了");
      out.taken_path = move.to;
    } else if (renamed.error == platform::NO_SUCH_FILE && !ops.id(move.from)) {
      // A companion gone meanwhile has nothing to keep together.
      if (step.sidecar)
        step.state = Step::Dropped;
      else
        stop(i, GroupResult::Failed,
             i == 0 ? std::string("文件已不存在")
                    : failure_text(step, i, platform::os_error_text(platform::NO_SUCH_FILE)));
    } else {
      stop(i, GroupResult::Failed, failure_text(step, i, platform::os_error_text(renamed.error)));
    }
  }
  if (stopped < steps.size()) {
    out.failed_path = steps[stopped].move->from;
    // Back as it was, last first; only the very file we moved goes back.
    for (std::size_t i = stopped; i-- > 0;) {
      Step& step = steps[i];
      if (step.state != Step::Made) continue;
      // Only when the new name still holds the planned file is it moved back; otherwise the step
      // counts as Stranded.
      const bool ours = ops.id(step.move->to) == step.move->id;
      step.state = ours && ops.rename(step.move->to, step.move->from).status ==
                               platform::RenameStatus::Renamed
                       ? Step::Back
                       : Step::Stranded;
    }
  }

  std::string stranded;
  out.member_moved.assign(plan.size(), false);
  out.sidecars_moved.assign(plan.size(), {});
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    // Made and Stranded steps are renamed now; Planned, Dropped and Back steps are not, so the
    // journal records them as not made.
    const bool stands = step.state == Step::Made || step.state == Step::Stranded;
    if (!stands) {
      journal.not_made(*first + i);
      continue;
    }
    ++out.made;
    if (step.sidecar)
      out.sidecars_moved[step.member].push_back(*step.move);
    else
      out.member_moved[step.member] = true;
    if (step.state == Step::Stranded)
      stranded += (stranded.empty() ? "" : "、") + shown(step.move->from) + " → " +
                  shown(step.move->to);
  }
  // Broken replaces Taken or Failed, and the stranded names are appended to the reason already
  // given.
  if (!stranded.empty()) {
    out.result = GroupResult::Broken;
    out.reason += "；这些已改名，没能改回：" + stranded;
  }
  return out;
}

}  // namespace lumbra
