// Finding ffmpeg and ffprobe the Windows way, under Wine: ".exe" names, ";"
// between PATH entries, quoted entries, and folders of any name.
#include "media/tools.h"
#include "platform/paths.h"
#include "platform/programs.h"
#include "tests/platform/win/temp_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace lumbra {

namespace {

namespace fs = std::filesystem;
using platform::Folder;

// Sets (or with nullopt removes) an environment variable for one scope.
class WideEnv {
 public:
  WideEnv(const wchar_t* name, std::optional<std::wstring> value) : name_(name) {
    wchar_t buffer[32767];
    const DWORD n = ::GetEnvironmentVariableW(name, buffer, 32767);
    if (n > 0 && n < 32767) old_ = std::wstring(buffer, n);
    ::SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
  }
  ~WideEnv() { ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
  WideEnv(const WideEnv&) = delete;
  WideEnv& operator=(const WideEnv&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

std::string text(const fs::path& path) {
  return platform::path_to_text(path.native());
}

TEST(WindowsTools, PathEntries) {
  struct Case {
    std::string value;
    std::vector<std::string> folders;
  };
  const std::vector<Case> cases = {
      {R"(C:\a;D:\b c)", {R"(C:\a)", R"(D:\b c)"}},
      {R"("C:\Program Files\ffmpeg\bin";C:\x)", {R"(C:\Program Files\ffmpeg\bin)", R"(C:\x)"}},
      // Between quotes a ";" is part of the folder's name.
      {R"("C:\a;b";C:\c)", {R"(C:\a;b)", R"(C:\c)"}},
      {R"(C:\"half quoted"\d)", {R"(C:\half quoted\d)"}},
      // Empty entries are no folder at all (not the current one, as on Linux).
      {R"(;;C:\a;;)", {R"(C:\a)"}},
      {"", {}},
      {"\"\"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::search_path_folders(c.value), c.folders) << c.value;
}

TEST(WindowsTools, LookupThroughPath) {
  const Folder t;
  const fs::path empty = t.folder(L"empty");
  const fs::path bare = t.folder(L"bare");  // "ffmpeg" without ".exe" is no program here
  std::ofstream(bare / L"ffmpeg", std::ios::binary) << "x";
  const fs::path decoy = t.folder(L"decoy");  // a folder with the program's name
  fs::create_directories(decoy / L"ffmpeg.exe");
  const fs::path odd = t.folder(L"工具;带 分号");
  std::ofstream(odd / L"ffmpeg.exe", std::ios::binary) << "x";
  const fs::path plain = t.folder(L"plain");
  std::ofstream(plain / L"ffmpeg.exe", std::ios::binary) << "x";

  const auto entry = [](const fs::path& p) { return p.native(); };
  const auto quoted = [](const fs::path& p) { return L"\"" + p.native() + L"\""; };
  struct Case {
    std::wstring path;
    std::optional<fs::path> found;
  };
  const std::vector<Case> cases = {
      {entry(empty) + L";" + entry(plain), plain / L"ffmpeg.exe"},
      {entry(bare) + L";" + entry(decoy) + L";" + entry(plain), plain / L"ffmpeg.exe"},
      {quoted(odd) + L";" + entry(plain), odd / L"ffmpeg.exe"},
      {L";" + entry(plain) + L";", plain / L"ffmpeg.exe"},
      {entry(empty) + L";" + entry(bare), std::nullopt},
      {L"", std::nullopt},
  };
  const WideEnv no_named(L"LUMBRA_FFMPEG", std::nullopt);
  for (const auto& c : cases) {
    const WideEnv path(L"PATH", c.path);
    const auto found = search_tool(ToolKind::Ffmpeg, std::nullopt);
    const std::string shown = platform::path_to_text(c.path);
    if (c.found) {
      ASSERT_TRUE(found) << shown;
      EXPECT_TRUE(fs::equivalent(platform::text_to_path(*found), *c.found)) << shown;
    } else {
      EXPECT_EQ(found, std::nullopt) << shown;
    }
  }
}

TEST(WindowsTools, NamedFileThenProgramFolder) {
  const Folder t;
  const fs::path program = t.folder(L"程序");
  fs::create_directories(program / L"bin");
  std::ofstream(program / L"bin" / L"ffprobe.exe", std::ios::binary) << "x";
  std::ofstream(program / L"ffprobe.exe", std::ios::binary) << "x";
  const fs::path named = t.file(L"my ffprobe.exe");
  const WideEnv path(L"PATH", std::nullopt);

  {
    const WideEnv env(L"LUMBRA_FFPROBE", named.native());
    EXPECT_EQ(search_tool(ToolKind::Ffprobe, text(program)), text(named));
  }
  {
    // A named file that is not there: the program's own folders, bin\ first.
    const WideEnv env(L"LUMBRA_FFPROBE", (t.path() / L"missing.exe").native());
    EXPECT_EQ(search_tool(ToolKind::Ffprobe, text(program)),
              text(program / L"bin" / L"ffprobe.exe"));
    fs::remove(program / L"bin" / L"ffprobe.exe");
    EXPECT_EQ(search_tool(ToolKind::Ffprobe, text(program)), text(program / L"ffprobe.exe"));
  }
}

// The real ffmpeg.exe and ffprobe.exe beside this program, found and run.
TEST(WindowsTools, TheToolsBesideTheProgramRun) {
  for (const auto& row : tool_versions()) {
    EXPECT_TRUE(row.ok) << row.name << ": " << row.detail;
    EXPECT_NE(row.detail.find(".exe — " + row.name + " version"), std::string::npos) << row.detail;
  }
}

TEST(WindowsTools, OnlyRegularFilesGoToTheTools) {
  const Folder t;
  EXPECT_EQ(refuse_special_file(text(t.file(L"照片.jpg"))), std::nullopt);
  EXPECT_EQ(refuse_special_file(text(t.path() / L"missing.jpg")), std::nullopt);
  EXPECT_EQ(refuse_special_file(text(t.folder(L"folder.jpg"))), std::string(NOT_REGULAR_FILE));
}

}  // namespace

}  // namespace lumbra
