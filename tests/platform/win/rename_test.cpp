/*
 * Tests the Windows layer's no-replace rename, file identity, name lookup, folder write probe,
 * name length limit and file removal against real files in a throwaway Folder. Each test creates
 * files with the local write helper and calls the layer. It then checks the returned status and
 * error code, the file contents through read, and the sorted listing through names_in, so both
 * what moved and what stayed put are verified. A file_id taken before and after a rename shows
 * that the same file moved rather than a copy. One test passes a RenameCalls that always reports
 * access denied, which drives the handle-based route.
 */
#include "platform/rename.h"
#include "tests/platform/win/temp_folder.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace lumbra::platform {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is flushed and closed at the end of the statement, before
// the caller renames or reads it; binary mode keeps the bytes unchanged.
void write(const NativePath& path, const std::string& bytes) {
  std::ofstream(fs::path(path), std::ios::binary) << bytes;
}

std::string read(const NativePath& path) {
  std::ifstream in{fs::path(path), std::ios::binary};
  std::ostringstream bytes;
  // Copies the whole stream buffer in one insertion, so contents with any bytes come back exactly.
  bytes << in.rdbuf();
  return bytes.str();
}

std::vector<NativePath> names_in(const fs::path& folder) {
  std::vector<NativePath> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().native());
  // The directory_iterator order is unspecified, so names are sorted by wide code unit. An emoji's
  // high surrogate sorts after the CJK characters used here, which is why the emoji name comes
  // last in the expected lists.
  std::sort(names.begin(), names.end());
  return names;
}

// Wine on a Linux host gives a file's last write time as its creation time.
bool under_wine() {
  // Only Wine's ntdll exports wine_get_version; on Windows the lookup yields null.
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Lets each test pass the same path with forward slashes, to check that the layer accepts either
// separator.
NativePath with_slashes(NativePath path) {
  std::replace(path.begin(), path.end(), L'\\', L'/');
  return path;
}

TEST(WindowsRename, MovesTheFileIntoAFreeName) {
  const Folder root;
  // No trailing backslash here, unlike the later tests, so each case adds its own.
  const NativePath base = root.path().native();
  // Created first so that the cases moving into it find their parent folder.
  root.folder(L"素材");
  const struct {
    NativePath from, to;
  } cases[] = {
      {base + L"\\IMG_0001.JPG", base + L"\\2024-05-01 海边日落.jpg"},
      {base + L"\\clip.mp4", base + L"\\\U0001F305 clip \U0001F30A.mp4"},  // surrogate pairs
      {base + L"\\a.jpg", base + L"\\素材\\a.jpg"},                         // into another folder
      {with_slashes(base + L"\\b.jpg"), with_slashes(base + L"\\素材\\海.jpg")},
      {base + L"\\c.jpg", L"\\\\?\\" + base + L"\\c 2.jpg"},  // the long-path form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fs::path(c.to).string());
    write(c.from, "bytes of " + fs::path(c.from).filename().string());
    // The identity before the move; matching it after the move proves the file itself went to the
    // new name.
    const auto before = file_id(c.from);
    ASSERT_TRUE(before.has_value());
    const auto result = rename_no_replace(c.from, c.to);
    EXPECT_EQ(result.status, RenameStatus::Renamed);
    EXPECT_EQ(result.error, 0);
    // The source name must be free afterwards, so a copy that left the original would fail here.
    EXPECT_FALSE(name_taken(c.from));
    EXPECT_EQ(read(c.to), "bytes of " + fs::path(c.from).filename().string());
    EXPECT_EQ(file_id(c.to), before);
  }
  // Only the targets remain: the long-path case lands in the same folder as "c 2.jpg", and the two
  // moves into the subfolder are checked on the next line.
  EXPECT_EQ(names_in(root.path()),
            (std::vector<NativePath>{L"2024-05-01 海边日落.jpg", L"c 2.jpg", L"素材",
                                     L"\U0001F305 clip \U0001F30A.mp4"}));
  EXPECT_EQ(names_in(root.path() / L"素材"), (std::vector<NativePath>{L"a.jpg", L"海.jpg"}));
}

TEST(WindowsRename, RefusesATakenNameAndSaysWhyOtherwise) {
  const Folder root;
  const NativePath base = root.path().native() + L"\\";
  write(base + L"a.jpg", "first");
  write(base + L"b.jpg", "second");
  root.folder(L"c");
  // A case-only difference (B.JPG) and an existing folder (c) both count as taken. An embedded NUL
  // on either side is refused as an invalid name rather than being cut off at the NUL.
  const struct {
    NativePath from, to;
    RenameStatus status;
    int error;
  } cases[] = {
      {base + L"a.jpg", base + L"b.jpg", RenameStatus::TargetExists, ERROR_ALREADY_EXISTS},
      {base + L"a.jpg", base + L"B.JPG", RenameStatus::TargetExists, ERROR_ALREADY_EXISTS},
      {base + L"a.jpg", base + L"c", RenameStatus::TargetExists, ERROR_ALREADY_EXISTS},
      {base + L"none.jpg", base + L"d.jpg", RenameStatus::Failed, NO_SUCH_FILE},
      {base + L"a.jpg", base + L"no folder\\d.jpg", RenameStatus::Failed, ERROR_PATH_NOT_FOUND},
      {base + L"a.jpg", base + L"d.jpg" + L'\0' + L"x", RenameStatus::Failed, ERROR_INVALID_NAME},
      {base + L"a.jpg" + L'\0' + L"x", base + L"d.jpg", RenameStatus::Failed, ERROR_INVALID_NAME},
  };
  // Every case reuses a.jpg, which works only because none of them may succeed.
  for (const auto& c : cases) {
    SCOPED_TRACE(fs::path(c.to).string());
    const auto result = rename_no_replace(c.from, c.to);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.error, c.error);
  }
  // The failed attempts must leave both files' contents and the listing untouched.
  EXPECT_EQ(read(base + L"a.jpg"), "first");
  EXPECT_EQ(read(base + L"b.jpg"), "second");
  EXPECT_EQ(names_in(root.path()), (std::vector<NativePath>{L"a.jpg", L"b.jpg", L"c"}));
}

TEST(WindowsRename, ALetterCaseOnlyRenameTakesTheNewSpelling) {
  const Folder root;
  const NativePath base = root.path().native() + L"\\";
  write(base + L"sunset.jpg", "sun");
  const auto before = file_id(base + L"sunset.jpg");
  // The same file on a case-insensitive file system, not a taken name.
  const auto result = rename_no_replace(base + L"sunset.jpg", base + L"Sunset.JPG");
  EXPECT_EQ(result.status, RenameStatus::Renamed);
  // A single entry with the new spelling shows that the rename happened and made no copy.
  EXPECT_EQ(names_in(root.path()), std::vector<NativePath>{L"Sunset.JPG"});
  EXPECT_EQ(read(base + L"Sunset.JPG"), "sun");
  EXPECT_EQ(file_id(base + L"Sunset.JPG"), before);
}

TEST(WindowsRename, AMoveDeniedAccessIsTriedThroughAHandleStillWithoutReplacing) {
  const Folder root;
  const NativePath base = root.path().native() + L"\\";
  write(base + L"a.jpg", "first");
  write(base + L"b.jpg", "second");
  int moves = 0;
  // Replaces the layer's path move with one that counts its calls and always reports access
  // denied, which forces the handle-based route.
  const RenameCalls denied{[&](const wchar_t*, const wchar_t*) -> unsigned long {
    ++moves;
    return ERROR_ACCESS_DENIED;
  }};

  // The handle route must still refuse to replace b.jpg.
  auto result = rename_no_replace(base + L"a.jpg", base + L"b.jpg", denied);
  EXPECT_EQ(result.status, RenameStatus::TargetExists);
  EXPECT_EQ(read(base + L"a.jpg"), "first");
  EXPECT_EQ(read(base + L"b.jpg"), "second");

  // The target uses forward slashes, so the handle route must accept them too.
  result = rename_no_replace(base + L"a.jpg", with_slashes(base) + L"日落.jpg", denied);
  EXPECT_EQ(result.status, RenameStatus::Renamed);
  EXPECT_EQ(names_in(root.path()), (std::vector<NativePath>{L"b.jpg", L"日落.jpg"}));
  EXPECT_EQ(read(base + L"日落.jpg"), "first");

  // When the handle way fails too, the first answer stands.
  result = rename_no_replace(base + L"none.jpg", base + L"c.jpg", denied);
  EXPECT_EQ(result.status, RenameStatus::Failed);
  EXPECT_EQ(result.error, ERROR_ACCESS_DENIED);
  // One hook call per rename_no_replace call, so the path move is tried once, first, each time.
  EXPECT_EQ(moves, 3);
}

TEST(WindowsFileId, FollowsTheFileNotTheName) {
  const Folder root;
  const NativePath base = root.path().native() + L"\\";
  write(base + L"a.jpg", "first");
  const auto original = file_id(base + L"a.jpg");
  ASSERT_TRUE(original.has_value());
  // A zero creation time would make born useless as part of the identity.
  EXPECT_NE(original->born, 0u);

  ASSERT_EQ(rename_no_replace(base + L"a.jpg", base + L"b.jpg").status, RenameStatus::Renamed);
  EXPECT_EQ(file_id(base + L"b.jpg"), original);
  ::Sleep(20);  // a later write time, where Wine shows it as the creation time
  // Appending changes the write time and contents but must not change dev or ino.
  std::ofstream(fs::path(base + L"b.jpg"), std::ios::binary | std::ios::app) << " edited";
  const auto edited = file_id(base + L"b.jpg");
  ASSERT_TRUE(edited.has_value());
  EXPECT_EQ(edited->dev, original->dev);
  EXPECT_EQ(edited->ino, original->ino);
  // Under Wine, born follows the write time, so the edit changes it.
  if (under_wine())
    EXPECT_NE(edited->born, original->born);
  else
    EXPECT_EQ(edited->born, original->born);

  // Another file put in its place, as a program saving through a temporary file does.
  write(base + L"b.jpg.tmp", "replacement");
  // A distinct file moved over the name: the identity must differ while the volume (dev) stays the
  // same.
  ASSERT_TRUE(::MoveFileExW((base + L"b.jpg.tmp").c_str(), (base + L"b.jpg").c_str(),
                            MOVEFILE_REPLACE_EXISTING));
  const auto replacement = file_id(base + L"b.jpg");
  ASSERT_TRUE(replacement.has_value());
  EXPECT_NE(replacement, original);
  EXPECT_EQ(replacement->dev, original->dev);

  // A folder has its own identity, distinct from either file.
  const auto folder = file_id(root.path().native());
  ASSERT_TRUE(folder.has_value());
  EXPECT_NE(folder, original);
  EXPECT_NE(folder, replacement);
}

TEST(WindowsFileId, AFreeNameAndOtherFailures) {
  const Folder root;
  const NativePath base = root.path().native() + L"\\";
  root.file(L"a.jpg");
  const struct {
    NativePath path;
    int error;
  } cases[] = {
      {base + L"none.jpg", NO_SUCH_FILE},
      {base + L"no folder\\a.jpg", ERROR_PATH_NOT_FOUND},
      {base + L"a.jpg" + L'\0' + L"x", ERROR_INVALID_NAME},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fs::path(c.path).string());
    // Reset before each call so the value compared comes from that call alone.
    int error = 0;
    EXPECT_FALSE(file_id(c.path, &error).has_value());
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(name_taken(c.path));
    // A default-constructed FolderHandle must report the same error codes as the path call.
    FolderHandle folder;
    error = 0;
    EXPECT_FALSE(folder.file_id(c.path, &error).has_value());
    EXPECT_EQ(error, c.error);
  }
}

TEST(WindowsRename, TheFolderHandleAnswersAsThePathCallsDo) {
  const Folder root;
  const NativePath base = root.path().native() + L"\\";
  write(base + L"a.jpg", "first");
  write(base + L"b.jpg", "second");
  FolderHandle folder;
  const auto id = folder.file_id(base + L"a.jpg");
  // Both routes must give one identity for one file.
  EXPECT_EQ(id, file_id(base + L"a.jpg"));
  EXPECT_EQ(folder.rename_no_replace(base + L"a.jpg", base + L"b.jpg").status,
            RenameStatus::TargetExists);
  EXPECT_EQ(folder.rename_no_replace(base + L"a.jpg", base + L"c.jpg").status,
            RenameStatus::Renamed);
  // The rename through the handle keeps the file's identity.
  EXPECT_EQ(folder.file_id(base + L"c.jpg"), id);
  EXPECT_EQ(read(base + L"b.jpg"), "second");
}

TEST(WindowsNames, TakenNamesWritableFoldersAndRemoval) {
  const Folder root;
  const NativePath base = root.path().native() + L"\\";
  const NativePath file = root.file(L"海.jpg");
  const NativePath folder = root.folder(L"素材");
  EXPECT_TRUE(name_taken(file));
  EXPECT_TRUE(name_taken(with_slashes(file)));
  // Lookup ignores letter case.
  EXPECT_TRUE(name_taken(base + L"海.JPG"));
  EXPECT_TRUE(name_taken(folder));
  EXPECT_FALSE(name_taken(base + L"山.jpg"));

  EXPECT_EQ(folder_write_error(folder), 0);
  EXPECT_EQ(folder_write_error(with_slashes(root.path().native())), 0);
  EXPECT_EQ(folder_write_error(base + L"none"), ERROR_PATH_NOT_FOUND);
  // A file path is not a writable folder, so some nonzero error comes back.
  EXPECT_NE(folder_write_error(file), 0);
  // The probe leaves nothing behind.
  EXPECT_TRUE(fs::is_empty(folder));

  // A name as long as the folder's file system takes can be made there, and
  // one longer cannot (the long-path form: the whole path is past MAX_PATH).
  const std::size_t longest = name_max(folder);
  EXPECT_GE(longest, 12u);
  const NativePath longest_name =
      L"\\\\?\\" + folder + L"\\" + NativePath(longest - 4, L'n') + L".jpg";
  EXPECT_EQ(rename_no_replace(file, longest_name).status, RenameStatus::Renamed);
  // Dropping ".jpg" and adding "n.jpg" makes the name one character over the limit, so the rename
  // fails.
  EXPECT_EQ(rename_no_replace(longest_name, longest_name.substr(0, longest_name.size() - 4) +
                                                L"n.jpg")
                .status,
            RenameStatus::Failed);
  // A missing folder yields 255.
  EXPECT_EQ(name_max(base + L"none"), 255u);

  EXPECT_TRUE(remove_file(longest_name));
  EXPECT_FALSE(name_taken(longest_name));
  // A second removal of the same name reports false.
  EXPECT_FALSE(remove_file(longest_name));
  // remove_file refuses a folder, which stays in place.
  EXPECT_FALSE(remove_file(folder));
  EXPECT_TRUE(name_taken(folder));
}

}  // namespace
}  // namespace lumbra::platform
