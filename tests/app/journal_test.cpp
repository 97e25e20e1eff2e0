// The undo journal against the real file system: batches killed at chosen
// moments, a clock set back, links planted where the log will go, and logs
// that are not the user's own.

#include "app/journal.h"
#include "app/apply.h"
#include "app/undo.h"
#include "app/undo_logs.h"

#include "platform/fs.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

namespace lumbra {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A home of its own: the private state folder and the temporary folder in it.
struct Home {
  TempDir dir;
  test::EnvVar tmp{"TMPDIR", dir.dir("tmp")};
  test::EnvVar state{"XDG_STATE_HOME", dir.str() + "/state"};

  fs::path own() const { return dir.path() / "state/com.corvane.reeltag.win"; }
  std::string str() const { return dir.str(); }
  std::string file(std::string_view relative, std::string_view content) const {
    return dir.file(relative, content);
  }
};

AnalysisResult proposal(const std::string& path, const std::string& name) {
  AnalysisResult r;
  r.path = path;
  r.kind = MediaKind::Photo;
  r.proposed_name = name;
  return r;
}

std::string content_of(const std::string& path) {
  auto read = platform::read_file(path);
  return read.bytes ? *read.bytes : "<" + read.error + ">";
}

// Every file below `root` with its bytes: what an undo must give back exactly.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files[e.path().string()] = content_of(e.path().string());
  return files;
}

std::vector<fs::path> logs_in(const fs::path& folder) {
  std::vector<fs::path> logs;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("lumbra_undo_") && name.ends_with(".json")) logs.push_back(e.path());
  }
  return logs;
}

struct stat status_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

// A finished log of one rename, as a batch of this version writes it; `to`
// must hold the file.
std::string finished_log(std::uint64_t batch, long long time, const std::string& from,
                         const std::string& to) {
  const auto id = platform::file_id(to);
  return fmt::format(
      "{{\"lumbraUndo\":2,\"batch\":{},\"time\":{}}}\n"
      "{{\"from\":\"{}\",\"to\":\"{}\",\"dev\":{},\"ino\":{}}}\n"
      "{{\"done\":1}}\n",
      batch, time, from, to, id ? id->dev : 0, id ? id->ino : 0);
}

void write_log(const fs::path& path, const std::string& bytes, mode_t mode = 0600) {
  TempDir::write(path.string(), bytes);
  ::chmod(path.c_str(), mode);  // the umask would take bits off
}

// When a batch is killed. Renames are counted as they are made.
struct Moment {
  const char* what;
  std::size_t before_rename = 0;  // inside the n-th rename call, before it is made
  std::size_t after_rename = 0;   // once the n-th rename is made
  const char* torn = nullptr;     // half of the first record holding this, written
  std::size_t torn_after = 0;     // once this many renames are made
  std::size_t made = 0;           // renames that stand afterwards
};

struct KillAt : FileOps {
  explicit KillAt(const Moment& m) : moment(m) {}

  platform::RenameResult rename(const std::string& from, const std::string& to) override {
    if (++calls == moment.before_rename) ::raise(SIGKILL);
    const auto result = FileOps::rename(from, to);
    if (result.status == platform::RenameStatus::Renamed && ++made == moment.after_rename)
      ::raise(SIGKILL);
    return result;
  }

  bool append(platform::LogFile& log, std::string_view bytes, int* error) override {
    if (moment.torn && made >= moment.torn_after &&
        bytes.find(moment.torn) != std::string_view::npos) {
      log.append(bytes.substr(0, bytes.size() / 2), error);
      ::raise(SIGKILL);
    }
    return FileOps::append(log, bytes, error);
  }

  Moment moment;
  std::size_t calls = 0;
  std::size_t made = 0;
};

// Runs `work` in a child process, which a FileOps of it kills.
::testing::AssertionResult killed_while(const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    work();
    ::_exit(0);  // the moment never came
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return ::testing::AssertionFailure() << "no child";
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "it was not killed; wait status " << status;
}

::testing::AssertionResult killed_during_apply(const Session& session, FileOps& ops) {
  return killed_while([&] { apply(session, false, ops); });
}

// 20 folders of 100 photos, every fourth with its .xmp: 125 renames a folder,
// so the first 8 folders end exactly at the 1,000th rename.
constexpr std::size_t TOTAL_RENAMES = 2500;

TEST(Journal, ABatchKilledAtAnyMomentIsUndoneWhole) {
  const Moment moments[] = {
      {.what = "before the first rename", .before_rename = 1, .made = 0},
      {.what = "between a photo and its companion", .after_rename = 999, .made = 999},
      {.what = "in the middle", .after_rename = 1000, .made = 1000},
      {.what = "while the next group is recorded",
       .torn = "\"from\"",
       .torn_after = 1000,
       .made = 1000},
      {.what = "right after the last rename", .after_rename = TOTAL_RENAMES, .made = TOTAL_RENAMES},
      {.what = "while the log is finished", .torn = "\"done\"", .made = TOTAL_RENAMES},
  };
  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.what);
    Home home;
    Session session;
    std::vector<AnalysisResult> results;
    for (int f = 0; f < 20; ++f)
      for (int i = 0; i < 100; ++i) {
        const std::string stem = fmt::format("photos/{:02}/IMG_{:04}", f, i);
        results.push_back(proposal(home.file(stem + ".JPG", fmt::format("photo {} {}", f, i)),
                                   fmt::format("景{}_{}", f, i)));
        if (i % 4 == 3) home.file(stem + ".xmp", fmt::format("edits {} {}", f, i));
      }
    session.store_results(std::move(results));
    const auto before = snapshot(home.dir.path() / "photos");

    KillAt killer(moment);
    ASSERT_TRUE(killed_during_apply(session, killer));

    const auto logs = logs_in(home.own());
    ASSERT_EQ(logs.size(), 1u) << "the log exists before the first rename";
    EXPECT_TRUE(logs_in(home.dir.path() / "tmp").empty());
    const std::string log = logs[0].string();
    if (moment.torn) {
      EXPECT_NE(content_of(log).back(), '\n') << "the log ends in half a record";
    }

    std::size_t away = 0;
    for (const auto& [path, bytes] : before) away += !fs::exists(path);
    EXPECT_EQ(away, moment.made);

    const auto history = undo_history();
    if (moment.made == 0) {
      EXPECT_TRUE(history.empty()) << "nothing to undo is not offered";
    } else {
      ASSERT_EQ(history.size(), 1u);
      EXPECT_EQ(history[0].log_path, log);
      EXPECT_EQ(history[0].count, moment.made);
    }

    FileOps files;
    const Answer undone = undo(log, files);
    ASSERT_TRUE(undone.ok()) << undone.error();
    EXPECT_EQ(undone.value(), moment.made);
    EXPECT_TRUE(snapshot(home.dir.path() / "photos") == before)
        << "every name and every byte as before";
    EXPECT_FALSE(fs::exists(log)) << "nothing is left to restore";
    EXPECT_TRUE(undo_history().empty());
  }
}

TEST(Journal, ABatchCutShortIsListedWithTheRenamesItMade) {
  Home home;
  Session session;
  std::vector<AnalysisResult> results;
  for (int i = 0; i < 5; ++i)
    results.push_back(
        proposal(home.file(fmt::format("c/{}.jpg", i), std::to_string(i)), fmt::format("新{}", i)));
  session.store_results(std::move(results));
  const auto before = snapshot(home.dir.path() / "c");

  KillAt killer({.what = "after 3 of 5", .after_rename = 3});
  ASSERT_TRUE(killed_during_apply(session, killer));

  const auto history = undo_history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].count, 3u);
  EXPECT_EQ(history[0].folder, home.str() + "/c");
  const std::string log = history[0].log_path;
  EXPECT_EQ(fs::path(log).parent_path(), home.own());

  FileOps files;
  EXPECT_EQ(undo(log, files).value(), 3);
  EXPECT_TRUE(snapshot(home.dir.path() / "c") == before);
  EXPECT_TRUE(undo_history().empty());
  EXPECT_FALSE(fs::exists(log));
}

// An undo is no more atomic than the batch was: killed partway, what it has
// not yet put back is still offered with its true count, and undone next time.
TEST(Journal, AnUndoKilledPartwayLeavesTheRestToUndo) {
  const struct {
    std::size_t put_back;  // before the kill
    std::size_t standing;
  } cases[] = {{4, 6}, {10, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("killed after {} of 10 put back", c.put_back));
    Home home;
    Session session;
    FileOps files;
    std::vector<AnalysisResult> results;
    for (int i = 0; i < 10; ++i)
      results.push_back(proposal(home.file(fmt::format("u/{}.jpg", i), std::to_string(i)),
                                 fmt::format("新{}", i)));
    session.store_results(std::move(results));
    const auto before = snapshot(home.dir.path() / "u");
    const Answer out = apply(session, false, files);
    ASSERT_TRUE(out.ok()) << out.error();
    const std::string log = out.value()["logPath"];

    KillAt killer({.what = "undo", .after_rename = c.put_back});
    ASSERT_TRUE(killed_while([&] { undo(log, killer); }));
    std::size_t away = 0;
    for (const auto& [path, bytes] : before) away += !fs::exists(path);
    ASSERT_EQ(away, c.standing);

    const auto history = undo_history();
    if (c.standing == 0) {
      EXPECT_TRUE(history.empty()) << "nothing is left to undo";
    } else {
      ASSERT_EQ(history.size(), 1u);
      EXPECT_EQ(history[0].log_path, log);
      EXPECT_EQ(history[0].count, c.standing) << "the renames that still stand";
    }
    EXPECT_EQ(undo(log, files).value(), c.standing);
    EXPECT_TRUE(snapshot(home.dir.path() / "u") == before);
    EXPECT_FALSE(fs::exists(log));
  }
}

// Batches are ordered by when they ran: a clock set back must not make the
// newest batch look like the oldest and get it pruned.
TEST(Journal, AfterTheClockWasSetBackTheNewBatchIsNewestAndTheLowestBatchIsPruned) {
  Home home;
  fs::create_directories(home.own());
  ::chmod(home.own().c_str(), 0700);
  constexpr long long FUTURE = 4000000000;
  const auto old_log = [&](int n) {
    return home.own() / fmt::format("lumbra_undo_{}.json", FUTURE + n);
  };
  for (int n = 1; n <= 50; ++n) {
    const std::string from = home.file(fmt::format("old/{}.jpg", n), std::to_string(n));
    const std::string to = home.str() + fmt::format("/old/{}-new.jpg", n);
    fs::rename(from, to);
    write_log(old_log(n), finished_log(n, FUTURE + n, from, to));
  }
  ASSERT_EQ(undo_history().size(), 50u) << "the planted logs are valid";

  Session session;
  FileOps files;
  const std::string photo = home.file("new/a.jpg", "A");
  session.store_results({proposal(photo, "新")});
  const Answer out = apply(session, false, files);
  ASSERT_TRUE(out.ok()) << out.error();
  const std::string log = out.value()["logPath"];

  EXPECT_TRUE(fs::exists(log)) << "the batch just made is never pruned";
  const auto history = undo_history();
  ASSERT_EQ(history.size(), 50u);
  EXPECT_EQ(history[0].log_path, log);
  EXPECT_EQ(history[1].log_path, old_log(50).string());
  EXPECT_EQ(history[49].log_path, old_log(2).string());
  EXPECT_FALSE(fs::exists(old_log(1))) << "the lowest batch goes";
  EXPECT_EQ(logs_in(home.own()).size(), 50u);

  EXPECT_EQ(undo(log, files).value(), 1);
  EXPECT_EQ(content_of(photo), "A");
  EXPECT_EQ(undo(old_log(50).string(), files).value(), 1);
  EXPECT_EQ(content_of(home.str() + "/old/50.jpg"), "50");
}

// In the shared temporary folder anyone can plant a link at a name we might
// choose; the log must never be written through one.
TEST(Journal, LinksPlantedInTheTemporaryFolderAreNeverWrittenThrough) {
  Home home;
  test::EnvVar no_state("XDG_STATE_HOME", std::nullopt);
  test::EnvVar no_home("HOME", std::nullopt);
  const fs::path tmp = home.dir.path() / "tmp";
  const std::string victim = home.file("victim.txt", "the user's own words");
  std::set<std::string> planted;
  const long long now = std::time(nullptr);
  for (long long s = now - 1; s <= now + 10; ++s)
    for (const std::string& name :
         {fmt::format("lumbra_undo_{}.json", s), fmt::format("lumbra_undo_{}-2.json", s),
          fmt::format(".lumbra_undo_{}.{}.part", s, ::getpid()),
          fmt::format(".lumbra_undo_{}.json.part", s)}) {
      fs::create_symlink(victim, tmp / name);
      planted.insert(name);
    }

  Session session;
  FileOps files;
  const std::string a = home.file("p/a.jpg", "A");
  const std::string b = home.file("p/b.jpg", "B");
  session.store_results({proposal(a, "甲"), proposal(b, "乙")});
  const Answer out = apply(session, false, files);
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_TRUE(out.value()["logPath"].is_string()) << out.value();
  const std::string log = out.value()["logPath"];

  const auto log_is_private = [&] {
    EXPECT_EQ(content_of(victim), "the user's own words");
    EXPECT_EQ(fs::path(log).parent_path(), tmp);
    EXPECT_FALSE(planted.contains(fs::path(log).filename().string()));
    const struct stat st = status_of(log);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
  };
  log_is_private();
  ASSERT_EQ(undo_history().size(), 1u);
  EXPECT_EQ(undo_history()[0].log_path, log);

  // A newcomer holds a's old name: the rest of the log is written anew.
  home.file("p/a.jpg", "newcomer");
  EXPECT_EQ(undo(log, files).value(), 1);
  EXPECT_EQ(content_of(b), "B");
  log_is_private();
  EXPECT_EQ(undo_history().size(), 1u);

  fs::remove(a);
  EXPECT_EQ(undo(log, files).value(), 1);
  EXPECT_EQ(content_of(a), "A");
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(content_of(victim), "the user's own words");
  for (const std::string& name : planted) EXPECT_TRUE(fs::is_symlink(tmp / name)) << name;
}

// A log says which files to rename: one that someone else wrote, or could
// have changed, is refused in plain words and moves nothing.
TEST(Journal, OnlyTheUsersOwnLogsAreRead) {
  Home home;
  fs::create_directories(home.own());
  ::chmod(home.own().c_str(), 0700);
  const std::string orig = home.str() + "/m/orig.jpg";
  const std::string now = home.file("m/now.jpg", "N");
  const std::string valid = finished_log(1, std::time(nullptr), orig, now);
  const std::string elsewhere = home.file("elsewhere/real.json", valid);
  ::chmod(elsewhere.c_str(), 0600);

  const struct {
    const char* what;
    std::function<void(const fs::path&)> plant;
    const char* refusal;  // a phrase of the refusal, never an OS text; none: any reason
    bool needs_root = false;
  } cases[] = {
      {"a link to a valid log", [&](const fs::path& p) { fs::create_symlink(elsewhere, p); },
       "链接"},
      {"a log anyone may change", [&](const fs::path& p) { write_log(p, valid, 0666); },
       "别人也能改动"},
      {"a log its group may change", [&](const fs::path& p) { write_log(p, valid, 0620); },
       "别人也能改动"},
      {"a folder named like a log", [](const fs::path& p) { fs::create_directory(p); }, nullptr},
      {"a fifo named like a log", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, nullptr},
      {"a log of another user",
       [&](const fs::path& p) {
         write_log(p, valid, 0600);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       "不属于当前用户", true},
  };
  FileOps files;
  int n = 0;
  bool skipped = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) {
      skipped = true;  // only root can give a file to another user
      continue;
    }
    const fs::path log = home.own() / fmt::format("lumbra_undo_{}.json", 1700000000 + ++n);
    c.plant(log);
    const Answer a = undo(log.string(), files);
    ASSERT_FALSE(a.ok());
    EXPECT_TRUE(a.error().starts_with("读取撤销日志失败：")) << a.error();
    if (c.refusal) {
      EXPECT_NE(a.error().find(c.refusal), std::string::npos) << a.error();
      EXPECT_EQ(a.error().find("os error"), std::string::npos) << a.error();
    }
    EXPECT_EQ(content_of(now), "N") << "no file moves";
    EXPECT_FALSE(fs::exists(orig));
    EXPECT_TRUE(undo_history().empty()) << "nor is it offered";
  }
  // The same log, the user's own: it does undo.
  EXPECT_EQ(undo(elsewhere, files).value(), 1);
  EXPECT_EQ(content_of(orig), "N");
  if (skipped) GTEST_SKIP() << "a log of another user needs root to plant";
}

// Logs as a crash leaves them: cut mid-record, with the space reserved ahead
// still zero, or with holes in the last record copied. What follows the first
// zero byte was never acted on.
TEST(JournalReader, ReadsWhatACrashLeavesAndRefusesTheRest) {
  const std::string head = "{\"lumbraUndo\":2,\"batch\":7,\"time\":5}\n";
  const std::string one = "{\"from\":\"/a/x.jpg\",\"to\":\"/a/海边.jpg\",\"dev\":1,\"ino\":2}\n";
  const std::string two = "{\"from\":\"/a/y.jpg\",\"to\":\"/a/日落.jpg\",\"dev\":1,\"ino\":3}\n";
  std::string holed = two;
  holed[10] = '\0';
  const struct {
    const char* what;
    std::string bytes;
    std::size_t entries;
    bool finished;
    const char* error;  // start of the error, or null
  } cases[] = {
      {"whole", head + one + two + "{\"notMade\":1}\n{\"done\":1}\n", 1, true, nullptr},
      {"cut mid-record", head + one + two.substr(0, 20), 1, false, nullptr},
      {"reserved space left", head + one + std::string(4096, '\0'), 1, false, nullptr},
      {"a hole in the last copy", head + one + holed + two + std::string(64, '\0'), 1, false,
       nullptr},
      {"a bad record inside", head + "{\"from\":1}\n" + one, 0, false, "第 2 行："},
      {"notMade of no record", head + "{\"notMade\":0}\n", 0, false, "第 2 行："},
      {"earlier version", "{\n  \"/a/海边.jpg\": \"/a/x.jpg\"\n}", 1, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto read = parse_journal(c.bytes);
    if (c.error) {
      EXPECT_FALSE(read.journal);
      EXPECT_TRUE(read.error.starts_with(c.error)) << read.error;
      continue;
    }
    ASSERT_TRUE(read.journal) << read.error;
    EXPECT_EQ(read.journal->entries.size(), c.entries);
    EXPECT_EQ(read.journal->done.has_value(), c.finished);
    if (c.entries) {
      EXPECT_EQ(read.journal->entries[0].to, "/a/海边.jpg");
    }
  }
}

// Names with the bytes a record must escape, at every place in the eight-byte
// runs the writer copies, come back byte for byte; so does a long plain name.
TEST(JournalReader, ReadsBackEveryNameItWrote) {
  Journal journal;
  journal.batch = 3;
  const std::string plain = "/媒体/2023-10 上里古镇/2023-10-05_上里古镇_古镇石桥流水_DSC_0001.jpg";
  journal.entries.push_back({plain, plain + ".x", platform::FileId{8, 9, 1700000000123456789}});
  for (const char odd : {'"', '\\', '\n', '\x01', '\x1f'})
    for (std::size_t at = 0; at < 17; ++at) {
      std::string name = "/a/" + std::string(16, 'n') + ".jpg";
      name.insert(3 + at, 1, odd);
      journal.entries.push_back({name, name + "-2", platform::FileId{1, at}});
    }
  journal.done = journal.entries.size();
  const auto read = parse_journal(encode_journal(journal));
  ASSERT_TRUE(read.journal) << read.error;
  ASSERT_EQ(read.journal->entries.size(), journal.entries.size());
  for (std::size_t k = 0; k < journal.entries.size(); ++k) {
    EXPECT_EQ(read.journal->entries[k].from, journal.entries[k].from) << k;
    EXPECT_EQ(read.journal->entries[k].to, journal.entries[k].to) << k;
    EXPECT_EQ(read.journal->entries[k].id, journal.entries[k].id) << k;
    EXPECT_EQ(read.journal->entries[k].id->born, journal.entries[k].id->born) << k;
  }
}

}  // namespace
}  // namespace lumbra
