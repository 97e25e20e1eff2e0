/*
 * Checks on Windows that the home-folder functions name the folders the user's environment points
 * at. temp_dir must be an existing absolute directory, equal to %TEMP%, that takes a written file.
 * config_home must equal %APPDATA%, while the data, state and cache homes must all equal
 * %LOCALAPPDATA% and differ from the config folder.
 */
#include "platform/paths.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace lumbra::platform {
namespace {

namespace fs = std::filesystem;

// An unset variable gives an empty path rather than a path built from a null pointer.
fs::path from_environment(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  return value ? fs::path(value) : fs::path();
}

TEST(WindowsHomeFolders, TheTemporaryFolderIsTheUsersAndTakesFiles) {
  const fs::path temp = temp_dir();
  ASSERT_TRUE(fs::is_directory(temp)) << temp.string();
  EXPECT_TRUE(temp.is_absolute());
  EXPECT_TRUE(temp.has_filename());  // no trailing separator
  EXPECT_TRUE(fs::equivalent(temp, from_environment(L"TEMP")));

  // The process id in the name keeps concurrent runs from writing the same probe file.
  const fs::path probe = temp / (L"lumbra-temp-" + std::to_wstring(::GetCurrentProcessId()));
  std::ofstream(probe, std::ios::binary) << "x";
  EXPECT_EQ(fs::file_size(probe), 1u);
  EXPECT_TRUE(fs::remove(probe));
}

TEST(WindowsHomeFolders, SettingsRoamAndEverythingElseStaysOnTheMachine) {
  const auto config = config_home();
  ASSERT_TRUE(config.has_value());
  EXPECT_TRUE(fs::is_directory(*config));
  EXPECT_TRUE(fs::equivalent(*config, from_environment(L"APPDATA")));

  const fs::path local = from_environment(L"LOCALAPPDATA");
  for (const auto& home : {data_home(), state_home(), cache_home()}) {
    ASSERT_TRUE(home.has_value());
    EXPECT_TRUE(fs::equivalent(*home, local)) << home->string();
  }
  EXPECT_FALSE(fs::equivalent(*config, local));
}

}  // namespace
}  // namespace lumbra::platform
