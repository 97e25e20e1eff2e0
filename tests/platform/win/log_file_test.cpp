/*
 * Exercises the Windows append-only log files. LogFile creates a file under a fixed or randomised
 * name, appends before and after mapping it for appends, syncs and seals it, and closes when
 * replaced by an empty LogFile. read_own_log reads only the user's own regular file. Unless told
 * not to, it takes a lock that makes later takes report Busy and can itself append.
 * remove_unless_busy and write_file_atomic are checked against held, linked and missing files.
 */
#include "platform/log_file.h"
#include "platform/fs.h"
#include "tests/platform/win/files.h"
#include "tests/platform/win/temp_folder.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace lumbra::platform {
namespace {

namespace fs = std::filesystem;

// Appends straddle map_for_appends and continue after sync and seal. The file must end up holding
// exactly the appended bytes, 12 + 1500 × 1000 + 5 = 1500017 of them, with nothing from the
// reservation left past the end.
TEST(WindowsLogFile, AppendsWrittenThenMappedEndExactlyAsAppended) {
  const Folder root;
  std::string error;
  LogFile log = LogFile::create(root.path().native(), L"lumbra_undo_1.json", false, &error);
  ASSERT_TRUE(log.is_open()) << error;
  EXPECT_EQ(log.path(), (root.path() / L"lumbra_undo_1.json").native());
  EXPECT_TRUE(is_private(log.path()));

  std::string expected = "{\"batch\":1}\n";
  int failed = 0;
  ASSERT_TRUE(log.append(expected, &failed)) << failed;
  ASSERT_TRUE(log.sync(&failed)) << failed;
  ASSERT_TRUE(log.map_for_appends());
  // Past the first reservation, so the mapping grows once.
  const std::string record(1000, 'r');
  for (int i = 0; i < 1500; ++i) {
    ASSERT_TRUE(log.append(record, &failed)) << failed;
    expected += record;
  }
  ASSERT_TRUE(log.sync(&failed)) << failed;
  ASSERT_TRUE(log.seal(&failed)) << failed;
  // An append after seal still succeeds.
  ASSERT_TRUE(log.append("done\n", &failed)) << failed;
  expected += "done\n";
  // Replacing the log with an empty one closes the file before its contents are read.
  log = LogFile();
  EXPECT_EQ(contents(root.path() / L"lumbra_undo_1.json"), expected);

  // This read takes the log and keeps it while whole lives. The read below, with take false, still
  // succeeds beside it, and its limit of 5 gives the first five bytes.
  const auto whole = read_own_log((root.path() / L"lumbra_undo_1.json").native());
  ASSERT_EQ(whole.status, OwnedReadStatus::Read) << whole.error;
  EXPECT_EQ(whole.bytes, expected);
  const auto head = read_own_log((root.path() / L"lumbra_undo_1.json").native(), 5, false);
  ASSERT_EQ(head.status, OwnedReadStatus::Read) << head.error;
  EXPECT_EQ(head.bytes, "{\"bat");
}

// An existing name is refused without touching the file. With the random flag, the same base name
// gives a fresh file each time.
TEST(WindowsLogFile, NamesAreTakenOnlyWhenFree) {
  const Folder root;
  root.file(L"taken.json");
  std::string error;
  const LogFile fixed = LogFile::create(root.path().native(), L"taken.json", false, &error);
  EXPECT_FALSE(fixed.is_open());
  // The error carries the system code, and the file keeps the "x" it was made with.
  EXPECT_NE(error.find("(os error 80)"), std::string::npos) << error;
  EXPECT_EQ(contents(root.path() / L"taken.json"), "x");

  // Random characters before the last dot, a new name each time.
  const LogFile a = LogFile::create(root.path().native(), L"undo.json", true, &error);
  const LogFile b = LogFile::create(root.path().native(), L"undo.json", true, &error);
  ASSERT_TRUE(a.is_open() && b.is_open()) << error;
  EXPECT_NE(a.path(), b.path());
  const std::wstring name = fs::path(a.path()).filename().native();
  // "undo_.json" is 10 characters, so each random name is 42: the base and underscore, 32
  // characters, then ".json".
  EXPECT_EQ(name.size(), std::wstring(L"undo_.json").size() + 32);
  EXPECT_EQ(name.rfind(L"undo_", 0), 0u);
}

// A log open for writing, or taken by a reader, refuses a second take and removal, while a read
// that does not take still works.
TEST(WindowsLogFile, AHeldLogIsBusyForOthers) {
  const Folder root;
  std::string error;
  LogFile writer = LogFile::create(root.path().native(), L"u.json", false, &error);
  ASSERT_TRUE(writer.is_open()) << error;
  ASSERT_TRUE(writer.append("{}\n", nullptr));
  const NativePath path = writer.path();

  EXPECT_EQ(read_own_log(path).status, OwnedReadStatus::Busy);
  EXPECT_EQ(read_own_log(path, SIZE_MAX, false).status, OwnedReadStatus::Read);
  EXPECT_FALSE(remove_unless_busy(path));
  EXPECT_TRUE(fs::exists(path));
  // Closing the writer frees the log for a take.
  writer = LogFile();

  OwnedRead taken = read_own_log(path);
  ASSERT_EQ(taken.status, OwnedReadStatus::Read) << taken.error;
  EXPECT_EQ(read_own_log(path).status, OwnedReadStatus::Busy);
  EXPECT_FALSE(remove_unless_busy(path));
  // An undo appends to the log it holds.
  ASSERT_TRUE(taken.lock.append("undoing\n", nullptr));
  EXPECT_EQ(contents(path), "{}\nundoing\n");
  // Windows moves nothing onto a file that is open: the log stays whole and
  // the staged copy goes.
  const auto refused = write_file_atomic(path, "rest\n", 0600, Links::Replace);
  ASSERT_TRUE(refused.has_value());
  // The refusal carries the system's code.
  EXPECT_NE(refused->find("(os error 5)"), std::string::npos) << *refused;
  EXPECT_EQ(contents(path), "{}\nundoing\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1);
  // Dropping the taken read releases its lock, so the rewrite below can go through.
  taken = OwnedRead();

  // Rewritten once let go, it is still the user's own.
  ASSERT_EQ(write_file_atomic(path, "rest\n", 0600, Links::Replace), std::nullopt);
  {
    // Read without taking, so the removal right after is not refused as busy.
    const auto rest = read_own_log(path, SIZE_MAX, false);
    ASSERT_EQ(rest.status, OwnedReadStatus::Read) << rest.error;
    EXPECT_EQ(rest.bytes, "rest\n");
  }
  EXPECT_TRUE(remove_unless_busy(path));
  EXPECT_FALSE(fs::exists(path));
}

// DeleteFileW succeeds while the LogFile is still open, and remove_unless_busy then answers false.
TEST(WindowsLogFile, TheProgramRemovesALogItHolds) {
  // A batch that cannot write its log gives the log up before letting it go.
  const Folder root;
  std::string error;
  const LogFile log = LogFile::create(root.path().native(), L"u.json", false, &error);
  ASSERT_TRUE(log.is_open()) << error;
  EXPECT_TRUE(::DeleteFileW(log.path().c_str()));
  EXPECT_FALSE(remove_unless_busy(log.path()));
}

// Each case is read both without and with taking, and the status must be the same either way.
TEST(WindowsLogFile, OnlyTheUsersOwnRegularFileIsRead) {
  const Folder root;
  // Others may read a log, as the temporary folder lets them: only writing matters.
  const NativePath readable = root.file(L"readable.json");
  const NativePath open_to_all = root.file(L"everyone.json");
  ASSERT_TRUE(let_everyone_write(open_to_all));
  // A directory given a .json name, so the name alone cannot pass the check.
  const NativePath folder = root.folder(L"folder.json");

  const struct {
    const char* what;
    NativePath path;
    OwnedReadStatus status;
  } cases[] = {
      {"own file", readable, OwnedReadStatus::Read},
      {"anyone may write it", open_to_all, OwnedReadStatus::Foreign},
      {"a folder", folder, OwnedReadStatus::NotRegular},
      {"missing", root.path().native() + L"\\none.json", OwnedReadStatus::Failed},
      {"NUL in the name", readable + std::wstring(1, L'\0'), OwnedReadStatus::Failed},
  };
  for (const auto& c : cases) {
    for (const bool take : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (take ? ", taken" : ""));
      const auto read = read_own_log(c.path, SIZE_MAX, take);
      EXPECT_EQ(read.status, c.status) << read.error;
      // root.file writes "x", so a file that is read holds just that.
      if (c.status == OwnedReadStatus::Read) EXPECT_EQ(read.bytes, "x");
      if (c.status == OwnedReadStatus::Failed)
        EXPECT_NE(read.error.find("(os error"), std::string::npos);
    }
  }
  // A missing file reports system code 2 in its error.
  EXPECT_NE(read_own_log(root.path().native() + L"\\none.json").error.find("(os error 2)"),
            std::string::npos);
}

// A symbolic link to the user's own file is reported as Link by both kinds of read. It is not
// removed, and no log is created through it; target and link stay as they were.
TEST(WindowsLogFile, ALinkIsNeitherReadNorRemovedNorCreatedThrough) {
  const Folder root;
  const NativePath target = root.file(L"target.json");
  const NativePath link = (root.path() / L"link.json").native();
  // Making links can need rights the test run lacks, in which case the test skips.
  if (!make_link(link, target)) GTEST_SKIP() << "this system makes no symbolic links";

  EXPECT_EQ(read_own_log(link, SIZE_MAX, false).status, OwnedReadStatus::Link);
  EXPECT_EQ(read_own_log(link).status, OwnedReadStatus::Link);
  EXPECT_FALSE(remove_unless_busy(link));
  std::string error;
  EXPECT_FALSE(LogFile::create(root.path().native(), L"link.json", false, &error).is_open());
  EXPECT_EQ(contents(target), "x");
  EXPECT_TRUE(fs::is_symlink(link));
}

}  // namespace
}  // namespace lumbra::platform
