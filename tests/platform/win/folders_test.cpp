/*
 * Exercises the Windows folder helpers on a fresh temporary Folder per test: list_folder's names,
 * kinds, hidden flags and folder id, path_kind's sorting of paths into files, folders, missing
 * names and devices, and birth_time for a file just made. Names mix CJK text and a character
 * outside the Basic Multilingual Plane, so wide names must survive both ways.
 */
#include "platform/dirlist.h"
#include "platform/file_times.h"
#include "tests/platform/win/temp_folder.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

namespace lumbra::platform {
namespace {

namespace fs = std::filesystem;

TEST(WindowsFolders, ListsNamesKindsAndTheHiddenAttribute) {
  const Folder root;
  root.file(L"海边日落.jpg");
  root.file(L"\U0001F305 clip.MP4");
  root.folder(L"素材");
  const NativePath hidden = root.file(L"desktop.ini");
  ASSERT_TRUE(::SetFileAttributesW(hidden.c_str(), FILE_ATTRIBUTE_HIDDEN));
  root.folder(L"Thumbs");
  // Set again with the directory bit kept, so the folder stays a folder and gains the hidden flag.
  ASSERT_TRUE(::SetFileAttributesW((root.path() / L"Thumbs").c_str(),
                                   FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY));

  auto listing = list_folder(root.path().native());
  ASSERT_TRUE(listing.has_value());
  auto& entries = listing->entries;
  // Sorted by UTF-16 code units: 'T' 0x54 < 'd' 0x64 < 海 0x6D77 < 素 0x7D20 < the emoji's high
  // surrogate 0xD83C, which puts the emoji last.
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  const struct {
    const wchar_t* name;
    bool is_folder;
    bool hidden;
  } expected[] = {
      {L"Thumbs", true, true},
      {L"desktop.ini", false, true},
      {L"海边日落.jpg", false, false},
      {L"素材", true, false},
      {L"\U0001F305 clip.MP4", false, false},
  };
  ASSERT_EQ(entries.size(), std::size(expected));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].name, expected[i].name);
    EXPECT_EQ(entries[i].is_folder, expected[i].is_folder);
    EXPECT_EQ(entries[i].hidden, expected[i].hidden);
  }

  // The same folder, by another spelling, is known again; its subfolder is not it.
  const auto again = list_folder(root.path().native() + L"\\.\\");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, listing->id);
  const auto sub = list_folder((root.path() / L"素材").native());
  ASSERT_TRUE(sub.has_value());
  EXPECT_TRUE(sub->entries.empty());
  EXPECT_NE(sub->id, listing->id);
}

TEST(WindowsFolders, WhatAPathNames) {
  const Folder root;
  const NativePath file = root.file(L"a.jpg");
  const NativePath folder = root.folder(L"b");
  const struct {
    NativePath path;
    PathKind kind;
  } cases[] = {
      {file, PathKind::RegularFile},
      {folder, PathKind::Folder},
      {folder + L"/", PathKind::Folder},
      {root.path().native() + L"/c.jpg", PathKind::Missing},
      {file + L'\0' + L"x", PathKind::Missing},  // a NUL ends no name here
      {L"NUL", PathKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fs::path(c.path).string());
    EXPECT_EQ(path_kind(c.path), c.kind);
  }
  // Listing fails on a regular file and on a missing name.
  EXPECT_FALSE(list_folder(file).has_value());
  EXPECT_FALSE(list_folder(root.path().native() + L"\\c").has_value());
}

TEST(WindowsFolders, BirthTimeOfAFileJustMade) {
  using namespace std::chrono;
  const Folder root;
  // The system keeps creation times in 100 ns ticks, and may round them.
  const auto before = floor<seconds>(system_clock::now());
  const NativePath file = root.file(L"新建.jpg");
  const auto after = ceil<seconds>(system_clock::now());
  const auto born = birth_time(file);
  ASSERT_TRUE(born.has_value());
  EXPECT_GE(*born, before);
  EXPECT_LE(*born, after);
  // A missing file gives no time.
  EXPECT_FALSE(birth_time(root.path().native() + L"\\none.jpg").has_value());
}

}  // namespace
}  // namespace lumbra::platform
