/*
 * Tests `rename_no_replace` and `FolderHandle` against the shared `RENAME_CASES` table, which
 * `check_rename_case` stages and checks. `every_way` supplies `RenameCalls` objects. The native
 * one keeps the default calls, one refuses the no-replace flag with EINVAL, and one also refuses
 * hard links with EPERM. Further tests replace `unlink`, `open` or `rename` in these objects to
 * act out a concurrent program or a failing call mid-way, then check that no foreign file was
 * replaced and no extra name was left.
 */
#include "platform/rename.h"
#include "platform/fs.h"

#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace lumbra::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Sets errno, then returns -1, the way a failed system call reports, for the injected lambdas.
int refuse(int error) {
  errno = error;
  return -1;
}

// The three ways a rename can go, whatever file system the tests run on.
struct Way {
  const char* label;
  // Default-constructed for the native way, so nothing is replaced.
  RenameCalls calls;
};

// The order matters: index 1 and index 2 are taken by position below.
std::vector<Way> every_way() {
  RenameCalls no_flag;
  no_flag.renameat2_noreplace = [](const char*, const char*) { return refuse(EINVAL); };
  RenameCalls no_links = no_flag;
  no_links.link = [](const char*, const char*) { return refuse(EPERM); };
  // "flag and links refused" is built from "flag refused" and adds the failing link.
  return {{"native", {}}, {"flag refused", no_flag}, {"flag and links refused", no_links}};
}

// Index 2 is "flag and links refused".
RenameCalls no_flag_no_links() {
  return every_way()[2].calls;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// `lstat` counts the link entry itself. A count above 1 would mean a second hard name was left
// behind, and a missing path gives 0.
nlink_t links_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

// What stands at "to" before the rename.
enum class At { Nothing, File, LinkToNothing };
struct RenameCase {
  const char* label;
  bool source;
  At target;
  RenameStatus status;
  // Checked only when the status is Failed.
  int error;  // when Failed
  // Sorted, to match `names_in`.
  std::vector<std::string> names_after;
};

// A dangling link counts as a taken name. A missing source is expected to fail with ENOENT even
// when the target name is taken.
const std::vector<RenameCase> RENAME_CASES = {
    {"free name", true, At::Nothing, RenameStatus::Renamed, 0, {"to"}},
    {"name taken by a file", true, At::File, RenameStatus::TargetExists, 0, {"from", "to"}},
    {"name taken by a link to nothing",
     true,
     At::LinkToNothing,
     RenameStatus::TargetExists,
     0,
     {"from", "to"}},
    {"missing source", false, At::Nothing, RenameStatus::Failed, ENOENT, {}},
    {"missing source, name taken", false, At::File, RenameStatus::Failed, ENOENT, {"to"}},
};

// Stages the case in a fresh folder, renames "from" to "to" there with `rename`
// and checks what the folder holds after.
template <class Rename>
void check_rename_case(const RenameCase& c, Rename&& rename) {
  SCOPED_TRACE(c.label);
  TempDir t;
  const std::string from = t.str() + "/from";
  const std::string to = t.str() + "/to";
  if (c.source) TempDir::write(from, "S");
  if (c.target == At::File) TempDir::write(to, "T");
  if (c.target == At::LinkToNothing) fs::create_symlink("nowhere", to);

  const RenameResult r = rename(from, to);
  EXPECT_EQ(r.status, c.status);
  if (c.status == RenameStatus::Failed) {
    EXPECT_EQ(r.error, c.error);
  }
  EXPECT_EQ(names_in(t.path()), c.names_after);
  // One link only, so no way leaves the file under both "from" and "to".
  if (c.status == RenameStatus::Renamed) {
    EXPECT_EQ(read_file(to).bytes, "S");
    EXPECT_EQ(links_of(to), 1u);
  } else if (c.source) {
    EXPECT_EQ(read_file(from).bytes, "S");
    EXPECT_EQ(links_of(from), 1u);
  }
  // A refused rename leaves the existing target's bytes as they were.
  if (c.target == At::File) {
    EXPECT_EQ(read_file(to).bytes, "T");
  }
  if (c.target == At::LinkToNothing) {
    EXPECT_EQ(fs::read_symlink(to), "nowhere");
  }
}

TEST(RenameNoReplace, EveryWayRenamesOnlyOntoAFreeName) {
  for (const Way& way : every_way()) {
    SCOPED_TRACE(way.label);
    for (const RenameCase& c : RENAME_CASES)
      check_rename_case(c, [&](const std::string& from, const std::string& to) {
        return rename_no_replace(from, to, way.calls);
      });
    // A NUL would cut the path short and rename some other file.
    TempDir t;
    const std::string from = t.file("from", "S");
    // The source path is "from" cut by a NUL, which must fail with EINVAL without renaming "from".
    const RenameResult r =
        rename_no_replace(from + std::string(1, '\0') + "x", t.str() + "/to", way.calls);
    EXPECT_EQ(r.status, RenameStatus::Failed);
    EXPECT_EQ(r.error, EINVAL);
    EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"from"});
  }
}

// One handle goes from folder to folder (each case has its own) and answers
// as the path calls do.
TEST(FolderHandle, RenamesAndIdentifiesAsThePathCallsDo) {
  // One handle serves every case, although each case has its own `TempDir` folder.
  FolderHandle handle;
  for (const RenameCase& c : RENAME_CASES)
    check_rename_case(c, [&](const std::string& from, const std::string& to) {
      if (c.source) {
        // The id through the handle must equal the one from the path-based `file_id`.
        EXPECT_EQ(handle.file_id(from), file_id(from));
      }
      int error = 0;
      // A missing name gives no id and reports ENOENT through the out-parameter.
      EXPECT_FALSE(handle.file_id(to + "-none", &error).has_value());
      EXPECT_EQ(error, ENOENT);
      return handle.rename_no_replace(from, to);
    });

  // What the open folder cannot serve goes the long way, with the same answers.
  TempDir t;
  const std::string a = t.file("a/x", "1");
  t.dir("b");
  // Source and target are in different folders.
  EXPECT_EQ(handle.rename_no_replace(a, t.str() + "/b/x").status, RenameStatus::Renamed);
  EXPECT_EQ(read_file(t.str() + "/b/x").bytes, "1");
  const RenameResult gone = handle.rename_no_replace(t.str() + "/none/x", t.str() + "/none/y");
  EXPECT_EQ(gone.status, RenameStatus::Failed);
  EXPECT_EQ(gone.error, ENOENT);
  const RenameResult nul =
      handle.rename_no_replace(t.str() + "/b/x", t.str() + "/b/y" + std::string(1, '\0'));
  EXPECT_EQ(nul.status, RenameStatus::Failed);
  EXPECT_EQ(nul.error, EINVAL);
  EXPECT_EQ(names_in(t.path() / "b"), std::vector<std::string>{"x"});
  // Back to a folder seen before: the handle follows, it does not keep the last one.
  const std::string back = t.file("a/z", "2");
  EXPECT_EQ(handle.rename_no_replace(back, t.str() + "/a/w").status, RenameStatus::Renamed);
  EXPECT_EQ(names_in(t.path() / "a"), std::vector<std::string>{"w"});
}

// The file has two names until the old one goes; when it cannot go, the file
// must not be left with both, nor lose the one it had.
TEST(RenameNoReplace, LinkWayTakesTheNewNameBackWhenTheOldOneStays) {
  for (const bool taken_meanwhile : {false, true}) {
    SCOPED_TRACE(taken_meanwhile ? "new name taken over meanwhile" : "old name stays");
    TempDir t;
    const std::string from = t.file("from", "S");
    const std::string to = t.str() + "/to";
    const std::string other = t.file("other", "O");
    // Index 1 refuses only the flag, so hard links remain available.
    RenameCalls calls = every_way()[1].calls;
    // Removing the old name fails for "from" only. In the taken case another file is first moved
    // onto "to", as a concurrent program might.
    calls.unlink = [&](const char* path) {
      if (path != from) return ::unlink(path);
      if (taken_meanwhile) ::rename(other.c_str(), to.c_str());
      return refuse(EACCES);
    };

    const RenameResult r = rename_no_replace(from, to, calls);
    EXPECT_EQ(r.status, RenameStatus::Failed);
    EXPECT_EQ(r.error, EACCES);
    EXPECT_EQ(read_file(from).bytes, "S");
    EXPECT_EQ(links_of(from), 1u);
    if (taken_meanwhile) {
      EXPECT_EQ(read_file(to).bytes, "O") << "someone else's file is theirs to keep";
      EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"from", "to"}));
    } else {
      // "to" was removed again and "other" is untouched.
      EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"from", "other"}));
    }
  }
}

TEST(RenameNoReplace, ReservationWayNeverReplacesAnotherFileNorLeavesItsOwn) {
  struct Case {
    const char* label;
    // Runs right after the name is reserved, as another program might.
    void (*meanwhile)(int fd, const std::string& to, const std::string& other);
    int rename_error;  // what the rename itself answers; 0 for the real one
    RenameStatus status;
    int error;
    std::vector<std::string> names_after;
    const char* at_to;  // bytes left at `to`, when anything
  };
  // In "reservation written to", the file at "to" holds bytes written by someone else, so it is
  // left in place as theirs.
  const std::vector<Case> cases = {
      {"rename fails", nullptr, EIO, RenameStatus::Failed, EIO, {"from", "other"}, nullptr},
      {"reservation replaced",
       [](int, const std::string& to, const std::string& other) {
         ::rename(other.c_str(), to.c_str());
       },
       0,
       RenameStatus::TargetExists,
       EEXIST,
       {"from", "to"},
       "O"},
      {"reservation removed",
       [](int, const std::string& to, const std::string&) { ::unlink(to.c_str()); },
       0,
       RenameStatus::TargetExists,
       EEXIST,
       {"from", "other"},
       nullptr},
      {"reservation written to",
       [](int fd, const std::string&, const std::string&) { ASSERT_EQ(::write(fd, "W", 1), 1); },
       0,
       RenameStatus::TargetExists,
       EEXIST,
       {"from", "other", "to"},
       "W"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir t;
    const std::string from = t.file("from", "S");
    const std::string to = t.str() + "/to";
    const std::string other = t.file("other", "O");
    // Flag and links refused, so `open` and `rename` are the calls replaced below.
    RenameCalls calls = no_flag_no_links();
    // Wraps `open` so that `meanwhile` runs right after an open succeeds, with the new descriptor.
    calls.open = [&](const char* path, int flags, unsigned mode) {
      const int fd = ::open(path, flags, mode);
      if (fd >= 0 && c.meanwhile) c.meanwhile(fd, to, other);
      return fd;
    };
    // Replaced only for "rename fails". The other cases keep the real rename.
    if (c.rename_error != 0)
      calls.rename = [&](const char*, const char*) { return refuse(c.rename_error); };

    const RenameResult r = rename_no_replace(from, to, calls);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(names_in(t.path()), c.names_after);
    // In every case the source keeps its content under its own name.
    EXPECT_EQ(read_file(from).bytes, "S");
    if (c.at_to) {
      EXPECT_EQ(read_file(to).bytes, c.at_to);
    }
  }
}

}  // namespace
}  // namespace lumbra::platform
