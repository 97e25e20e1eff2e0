/*
 * Tests the Linux file layer: atomic writes through and over symbolic links, paths holding a NUL,
 * `name_taken` against `rename_no_replace`, private folder creation and the XDG home lookups. Each
 * test builds its files in its own `TempDir` and checks the results with two helpers. `mode_of`
 * reads permission bits and `names_in` gives a sorted folder listing, so the checks do not depend
 * on directory order. The XDG test sets `HOME` and one XDG variable per case through scoped
 * `test::EnvVar` objects.
 */
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/rename.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumbra::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// `stat` follows links, so for a link this reports the target's bits. The mask keeps the setuid,
// setgid and sticky bits with the permissions, and a failed `stat` gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sorted because `directory_iterator` order is unspecified, so listings compare equal to the
// literal vectors below.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileAtomic, WritesThroughLinksAndKeepsThem) {
  TempDir t;
  struct Case {
    const char* label;
    fs::path link_target;  // as stored in the link
    fs::path real;         // the file that must receive the bytes
    bool real_exists;
  };
  // "link to a link" takes two hops: the case's link holds "chain1", which points on to
  // store/end.json. "link to nothing yet" needs the write to create new.json.
  const std::vector<Case> cases = {
      {"absolute link", t.path() / "store/abs.json", t.path() / "store/abs.json", true},
      {"relative link", "../store/rel.json", t.path() / "store/rel.json", true},
      {"link to a link", "chain1", t.path() / "store/end.json", true},
      {"link to nothing yet", "../store/new.json", t.path() / "store/new.json", false},
  };
  fs::create_directories(t.path() / "cfg");
  fs::create_directories(t.path() / "store");
  // Made once before the loop and resolved relative to cfg, like the relative case targets.
  fs::create_symlink("../store/end.json", t.path() / "cfg/chain1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Prior content, so reading "new" afterwards shows a replacement rather than a leftover.
    if (c.real_exists) TempDir::write(c.real.string(), "old");
    const fs::path link = t.path() / "cfg" / (std::string(c.label) + ".json");
    fs::create_symlink(c.link_target, link);

    // Without a `Links` argument the write goes to the file the link resolves to, and mode 0600 is
    // expected on that file.
    ASSERT_EQ(write_file_atomic(link, "new", 0600), std::nullopt);
    EXPECT_TRUE(fs::is_symlink(link));
    // The link keeps its stored target text exactly, relative or absolute.
    EXPECT_EQ(fs::read_symlink(link), c.link_target);
    EXPECT_EQ(read_file(c.real).bytes, "new");
    EXPECT_EQ(read_file(link).bytes, "new");
    EXPECT_EQ(mode_of(c.real), 0600u);
  }
  // Nothing staged is left behind, beside the links or their targets.
  EXPECT_EQ(names_in(t.path() / "store"),
            (std::vector<std::string>{"abs.json", "end.json", "new.json", "rel.json"}));
  // Five entries: the four case links plus chain1.
  EXPECT_EQ(names_in(t.path() / "cfg").size(), 5u);
}

// A shared folder: whatever link was planted at the name, its target is never
// written or created, and the name ends up holding our own file.
TEST(WriteFileAtomic, ReplaceModeReplacesALinkInsteadOfWritingThroughIt) {
  TempDir t;
  const std::string victim = t.file("home/victim", "precious");
  // Kept to prove that none of the planted links changes the victim's permissions.
  const unsigned victim_mode = mode_of(victim);
  fs::create_directories(t.path() / "shared");
  // hop is the middle link for the "link to a link" case, which stores the relative name "hop".
  fs::create_symlink(victim, t.path() / "shared/hop");
  const struct {
    const char* label;
    fs::path link_target;
  } cases[] = {
      {"link to a file", victim},
      {"link to a link", "hop"},
      {"link to nothing yet", t.path() / "home/created"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path name = t.path() / "shared" / (std::string(c.label) + ".json");
    fs::create_symlink(c.link_target, name);

    // With `Links::Replace` the name itself is replaced by a regular file, whatever it pointed to.
    ASSERT_EQ(write_file_atomic(name, "new", 0600, Links::Replace), std::nullopt);
    EXPECT_FALSE(fs::is_symlink(name));
    EXPECT_EQ(read_file(name).bytes, "new");
    EXPECT_EQ(mode_of(name), 0600u);
  }
  EXPECT_EQ(read_file(victim).bytes, "precious");
  EXPECT_EQ(mode_of(victim), victim_mode);
  // Only victim is listed, so home/created was never made through the dangling link.
  EXPECT_EQ(names_in(t.path() / "home"), std::vector<std::string>{"victim"});
  // Four entries: hop plus the three case names, now regular files.
  EXPECT_EQ(names_in(t.path() / "shared").size(), 4u) << "nothing staged is left behind";
}

TEST(WriteFileAtomic, ALinkLoopIsAnErrorAndChangesNothing) {
  TempDir t;
  fs::create_symlink("b", t.path() / "a");
  fs::create_symlink("a", t.path() / "b");
  // A cycle a→b→a is expected to give the error text for ELOOP.
  EXPECT_EQ(write_file_atomic(t.path() / "a", "x"), os_error_text(ELOOP));
  EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(fs::is_symlink(t.path() / "a"));
}

// A NUL would end the path at the system's door and act on another file.
TEST(PathsWithNul, NeverReachTheFileSystem) {
  TempDir t;
  const std::string short_one = t.file("a", "untouched");
  // `c_str()` of this string would read only as far as short_one, so any call that passed it on
  // would act on "a".
  const std::string with_nul = short_one + std::string(1, '\0') + "b";
  const std::string other = t.file("other", "O");

  EXPECT_EQ(read_file(with_nul).error, os_error_text(EINVAL));
  EXPECT_EQ(write_file_atomic(with_nul, "x"), os_error_text(EINVAL));
  EXPECT_EQ(create_dirs(with_nul + "/sub"), os_error_text(EINVAL));
  EXPECT_FALSE(name_taken(with_nul));
  EXPECT_FALSE(remove_file(with_nul));
  // Both directions: a NUL in the source and a NUL in the target.
  for (const auto& [from, to] : {std::pair{with_nul, t.str() + "/moved"},
                                 std::pair{other, with_nul}}) {
    const RenameResult r = rename_no_replace(from, to);
    EXPECT_EQ(r.status, RenameStatus::Failed);
    EXPECT_EQ(r.error, EINVAL);
  }
  EXPECT_EQ(read_file(short_one).bytes, "untouched");
  // Nothing named "moved" and no staged files appear.
  EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"a", "other"}));
}

TEST(NameTaken, CountsEveryEntryTheRenameWouldRefuse) {
  TempDir t;
  t.file("file");
  t.dir("folder");
  // A dangling link still occupies the name, which a check that follows links would miss.
  fs::create_symlink(t.path() / "nowhere", t.path() / "broken");
  const std::string source = t.file("source", "S");
  for (const char* name : {"file", "folder", "broken"}) {
    SCOPED_TRACE(name);
    const std::string path = t.str() + "/" + name;
    EXPECT_TRUE(name_taken(path));
    EXPECT_EQ(rename_no_replace(source, path).status, RenameStatus::TargetExists);
  }
  EXPECT_FALSE(name_taken(t.str() + "/free"));
  EXPECT_EQ(read_file(source).bytes, "S");
  // 255 is the longest file name these file systems allow.
  EXPECT_EQ(name_max(t.str()), 255u);  // every Linux file system the tests run on
}

TEST(CreatePrivateDir, MakesTheLastFolderOwnerOnly) {
  TempDir t;
  const fs::path dir = t.path() / "state/app";
  // The parent "state" is created as well, and only the last folder is checked for 0700.
  ASSERT_EQ(create_private_dir(dir), std::nullopt);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(create_private_dir(dir), std::nullopt) << "an existing folder is fine";
  t.file("blocker", "file");
  // "blocker" is a file, so a folder cannot be made beneath it.
  EXPECT_NE(create_private_dir(t.path() / "blocker/app"), std::nullopt);
}

TEST(XdgHomes, FollowTheirVariableThenHome) {
  TempDir t;
  struct Home {
    const char* variable;
    // Either `state_home` or `cache_home`, so both homes run the same cases.
    std::optional<fs::path> (*lookup)();
    const char* below_home;
  };
  struct Case {
    const char* label;
    std::optional<std::string> home, set;
    std::optional<fs::path> expected;
  };
  for (const Home& h : {Home{"XDG_STATE_HOME", state_home, ".local/state"},
                        Home{"XDG_CACHE_HOME", cache_home, ".cache"}}) {
    // A relative variable is ignored and HOME is used instead. A variable alone works without
    // HOME, and with neither set the lookup gives nullopt.
    const std::vector<Case> cases = {
        {"variable", t.str() + "/home", t.str() + "/set", t.path() / "set"},
        {"home only", t.str() + "/home", std::nullopt, t.path() / "home" / h.below_home},
        {"relative variable", t.str() + "/home", "rel", t.path() / "home" / h.below_home},
        {"variable without home", std::nullopt, t.str() + "/set", t.path() / "set"},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
      // A nullopt in the case stands for a variable that is absent.
      test::EnvVar home("HOME", c.home);
      test::EnvVar variable(h.variable, c.set);
      EXPECT_EQ(h.lookup(), c.expected) << h.variable << ": " << c.label;
    }
  }
}

}  // namespace
}  // namespace lumbra::platform
