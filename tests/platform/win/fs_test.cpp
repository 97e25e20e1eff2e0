/*
 * Tests the Windows file layer: the error text's form, atomic whole-file writes and their
 * failures, private files and folders, nested folder creation, symbolic links followed or
 * replaced, bounded reads of regular files, and random hex names. Files are written and read back
 * through standard streams and the files.h helpers, apart from the layer under test. After writes,
 * names_in confirms that nothing is left beside the target. Error checks match only the " (os
 * error N)" tail with Win32 codes, because message words differ between Wine and Windows.
 */
#include "platform/fs.h"
#include "platform/fd_io.h"
#include "tests/platform/win/files.h"
#include "tests/platform/win/temp_folder.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace lumbra::platform {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every name in the folder, used to show that no temporary file is left behind.
std::set<std::wstring> names_in(const fs::path& folder) {
  std::set<std::wstring> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().native());
  return names;
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(WindowsFs, ErrorTextIsTheSystemsMessageThenTheCode) {
  // Wine's messages are its own (English) words, Windows' are in the user's
  // language: the shape is what holds on both.
  for (const int code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_ALREADY_EXISTS}) {
    SCOPED_TRACE(code);
    const std::string text = os_error_text(code);
    const std::string tail = " (os error " + std::to_string(code) + ")";
    ASSERT_TRUE(ends_with(text, tail)) << text;
    // What precedes the tail must be one line of text with no trailing space.
    const std::string message = text.substr(0, text.size() - tail.size());
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(message.back(), ' ');
  }
  // A code the system has no message for gets a fixed English text.
  EXPECT_EQ(os_error_text(123456), "Unknown error 123456 (os error 123456)");
}

TEST(WindowsFs, WritesAWholeNewFileOrReplacesOneLeavingNothingBeside) {
  const Folder root;
  const fs::path file = root.path() / L"设置.json";
  // Past one read buffer, with NULs: the bytes come back exactly.
  std::string big(200'000, 'a');
  // The NUL at 7 and the 'z' at the end catch reads that stop early.
  big[7] = '\0';
  big.back() = 'z';
  const struct {
    const char* what;
    std::string bytes;
  } steps[] = {{"new", "{\"a\":1}"}, {"replaces", big}, {"empty", ""}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_EQ(write_file_atomic(file, step.bytes), std::nullopt);
    EXPECT_EQ(contents(file), step.bytes);
    const auto read = read_file(file);
    ASSERT_TRUE(read.bytes.has_value()) << read.error;
    EXPECT_EQ(*read.bytes, step.bytes);
    EXPECT_EQ(names_in(root.path()), std::set<std::wstring>{L"设置.json"});
  }
}

TEST(WindowsFs, FailuresSayTheSystemsErrorAndLeaveTheOldFile) {
  const Folder root;
  const fs::path kept = root.path() / L"kept.json";
  put(kept, "old");
  // A folder in the way cannot be replaced by a file.
  const fs::path folder = root.folder(L"taken");

  const struct {
    const char* what;
    fs::path path;
    const char* code;
  } writes[] = {
      {"folder missing", root.path() / L"none" / L"a.json", "(os error 3)"},
      {"a folder at the name", folder, "(os error 5)"},
      {"NUL in the name", root.path().native() + std::wstring(L"\\a\0b", 4), "(os error 123)"},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.what);
    const auto failed = write_file_atomic(w.path, "new");
    ASSERT_TRUE(failed.has_value());
    EXPECT_TRUE(ends_with(*failed, w.code)) << *failed;
  }
  EXPECT_EQ(contents(kept), "old");
  // The old file is unchanged, and no failed write left a temporary file.
  EXPECT_EQ(names_in(root.path()), (std::set<std::wstring>{L"kept.json", L"taken"}));

  const struct {
    const char* what;
    fs::path path;
    const char* code;
  } reads[] = {
      {"missing", root.path() / L"none.json", "(os error 2)"},
      {"a folder", folder, "(os error 5)"},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.what);
    const auto read = read_file(r.path);
    EXPECT_FALSE(read.bytes.has_value());
    EXPECT_TRUE(ends_with(read.error, r.code)) << read.error;
  }
}

TEST(WindowsFs, PrivateFilesAndFoldersAreTheUsers) {
  const Folder root;
  const fs::path secret = root.path() / L"key.bin";
  // Mode 0600 must come out as an ACL private to the user.
  ASSERT_EQ(write_file_atomic(secret, "k", 0600), std::nullopt);
  EXPECT_TRUE(is_private(secret.native()));

  // Made with missing parents; given twice, the second call finds it made.
  const fs::path dir = root.path() / L"a" / L"数据";
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(create_private_dir(dir), std::nullopt);
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(is_private(dir.native()));
  }
  const fs::path file = root.file(L"plain");
  const auto failed = create_private_dir(file);
  ASSERT_TRUE(failed.has_value());
  // 183 is ERROR_ALREADY_EXISTS: a file holds the name.
  EXPECT_TRUE(ends_with(*failed, "(os error 183)")) << *failed;
}

TEST(WindowsFs, CreatesFoldersWithTheirParents) {
  const Folder root;
  // The trailing backslash is accepted, and a second call succeeds too.
  const fs::path deep = root.path() / L"x" / L"y" / L"z\\";
  ASSERT_EQ(create_dirs(deep), std::nullopt);
  EXPECT_TRUE(fs::is_directory(root.path() / L"x" / L"y" / L"z"));
  EXPECT_EQ(create_dirs(deep), std::nullopt);

  const fs::path file = root.file(L"f");
  // The file is what is in the way, and what the text names.
  const auto blocked = create_dirs(fs::path(file) / L"sub");
  ASSERT_TRUE(blocked.has_value());
  EXPECT_TRUE(ends_with(*blocked, "(os error 183)")) << *blocked;
}

TEST(WindowsFs, LinksAreFollowedOrReplacedAsAsked) {
  const Folder root;
  const fs::path target = root.path() / L"real.json";
  const fs::path link = root.path() / L"link.json";
  put(target, "old");
  if (!make_link(link.native(), target.native()))
    GTEST_SKIP() << "this system makes no symbolic links";

  // Follow writes through the link to the target and keeps the link.
  ASSERT_EQ(write_file_atomic(link, "followed", 0644, Links::Follow), std::nullopt);
  EXPECT_EQ(contents(target), "followed");
  EXPECT_TRUE(fs::is_symlink(link));

  // Replace puts a regular file at the link's name, and the target keeps its earlier bytes.
  ASSERT_EQ(write_file_atomic(link, "replaced", 0644, Links::Replace), std::nullopt);
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(contents(link), "replaced");
  EXPECT_EQ(contents(target), "followed");
  EXPECT_EQ(names_in(root.path()), (std::set<std::wstring>{L"link.json", L"real.json"}));
}

TEST(WindowsFs, ReadsTheHeadOfRegularFilesOnly) {
  const Folder root;
  const fs::path file = root.path() / L"clip.mp4";
  put(file, "0123456789");
  const fs::path empty = root.path() / L"empty.jpg";
  put(empty, "");
  // A pipe with no writer: reading it would wait for ever.
  const std::wstring pipe_name =
      L"\\\\.\\pipe\\lumbra-test-" + std::to_wstring(::GetCurrentProcessId());
  // Outbound only and never connected, so read_regular_head must reject it by kind and never read.
  HANDLE pipe = ::CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 0, 0,
                                   0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);

  const struct {
    const char* what;
    NativePath path;
    std::uint64_t limit;
    std::optional<std::string> head;
  } cases[] = {
      {"bounded", file.native(), 4, "0123"},
      {"whole", file.native(), 1000, "0123456789"},
      {"empty", empty.native(), 10, ""},
      {"a folder", root.path().native(), 10, std::nullopt},
      {"missing", (root.path() / L"none").native(), 10, std::nullopt},
      {"NUL in the name", file.native() + std::wstring(1, L'\0'), 10, std::nullopt},
      {"a device", L"NUL", 10, std::nullopt},
      {"a pipe", pipe_name, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_regular_head(c.path, c.limit), c.head);
  }
  ::CloseHandle(pipe);
}

TEST(WindowsFs, RandomHexIsThirtyTwoFreshDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto hex = random_hex();
    ASSERT_TRUE(hex.has_value());
    ASSERT_EQ(hex->size(), 32u);
    EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos) << *hex;
    seen.insert(*hex);
  }
  // 200 draws of 32 lowercase hex digits, all distinct.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace lumbra::platform
