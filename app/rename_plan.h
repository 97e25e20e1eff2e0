#pragma once
// Planning a rename batch: the new name of each file and of the files that go
// with it (the raws that follow a picture, the companions of each), the first
// "-N" at which all of a group's names are free, and the identity of every
// file planned, so the real run moves only those very files.

#include "app/file_ops.h"
#include "app/sidecars.h"
#include "media/result.h"
#include "platform/rename.h"

#include <map>
#include <optional>
#include <set>
#include <unordered_set>
#include <string>
#include <string_view>
#include <vector>

namespace lumbra {

// The proposal as a file name: forbidden and control characters out.
std::string clean_name(std::string_view proposal);
// The longest start of `name`, cut between graphemes, that fits in `budget` bytes.
std::string shorten_name(const std::string& name, std::size_t budget);
// "[-{counter}][.{ext}]": the counter from 2 on.
std::string name_tail(std::string_view ext, unsigned counter);

struct Move {
  std::string from;
  std::string to;
  platform::FileId id;  // the file planned
};

// A file of a group (the media file, or a raw that follows it) with its companions.
struct MemberPlan {
  const std::string* path;  // the stored result's path; the results lock keeps it alive
  Move move;
  std::vector<Move> sidecars;
};

struct Skip {
  std::string path;
  std::string reason;
};

// The files that move as one: a media file, the raws that follow it, and the
// companions of each, all present when planned.
struct Group {
  struct Member {
    const std::string* path;
    platform::FileId id;
    std::string ext;
    std::vector<Sidecar> sidecars;
    std::vector<platform::FileId> sidecar_ids;
  };
  std::vector<Member> members;
  std::string folder;  // ends in "/" unless empty
  std::string name;    // the cleaned proposal
  std::size_t name_max = 255;
};

enum class CandidateStatus { Ready, Unchanged, NoRoom, PathTooLong };

struct Candidate {
  CandidateStatus status = CandidateStatus::Ready;
  std::vector<MemberPlan> plan;
};

struct PlanOptions {
  bool sidecars = true;  // companions go with their file
  bool pairs = true;     // a raw that follows a picture goes with it
};

// Judges names for both runs. The dry run only stands in for the renames: it
// keeps track of the names the real run would have used and freed by then.
class GroupPlanner {
 public:
  GroupPlanner(FileOps& ops, const PlanOptions& options, bool simulate)
      : ops_(ops), options_(options), simulate_(simulate) {}
  GroupPlanner(const GroupPlanner&) = delete;  // it points into its own maps
  GroupPlanner& operator=(const GroupPlanner&) = delete;

  void note_followers(const std::vector<AnalysisResult>& results);
  // A raw named after its picture: judged after the pictures.
  bool follower(const AnalysisResult& r) const { return options_.pairs && r.follows && !r.error; }
  bool handled(const std::string& path) const {
    return !handled_.empty() && handled_.contains(path_key(path));
  }

  // The group `r` leads, with everything judged before any name is: skips go
  // to `skips`. None when nothing of it is to be renamed.
  std::optional<Group> group(const AnalysisResult& r, std::vector<Skip>& skips);

  Candidate candidate(const Group& group, unsigned counter) const;
  // Whether a name of `plan` is known to be in use. The dry run looks at each;
  // the real run knows the names it found taken, and lets the rename itself
  // refuse any other taken name, at the very moment it happens.
  bool any_taken(const std::vector<MemberPlan>& plan) const;
  // The dry run's stand-in for the renames of `plan`: its names are used by
  // then, its files' old names free.
  void claim(const std::vector<MemberPlan>& plan);
  // A name the real run found taken.
  void note_taken(const std::string& path) { known_taken_.insert(path_key(path)); }
  // Raws of the group that go back to being judged on their own.
  void release_followers(const Group& group);
  // 0 when names may be changed in the folder, else the errno a rename would fail with.
  int folder_write_error(const std::string& folder);

 private:
  static std::string path_key(std::string_view path);
  std::vector<const AnalysisResult*> followers_of(const AnalysisResult& leader);
  std::optional<platform::FileId> present(const std::string& path) const;
  bool taken(const std::string& candidate) const;

  struct Folder {
    std::size_t name_max;
    int write_error = -1;  // looked up on first use
  };
  Folder& folder_facts(const std::string& folder);

  FileOps& ops_;
  PlanOptions options_;
  bool simulate_;
  SidecarFinder sidecars_;
  std::map<std::string, std::vector<const AnalysisResult*>> followers_;
  std::unordered_set<std::string> handled_;
  std::unordered_set<std::string> claimed_, freed_, known_taken_;
  std::map<std::string, Folder> folders_;
  std::map<std::string, Folder>::iterator last_folder_ = folders_.end();
};

}  // namespace lumbra
