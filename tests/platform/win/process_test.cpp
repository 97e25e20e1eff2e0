#include "platform/process.h"

#include "platform/cancel.h"
#include "tests/platform/win/temp_folder.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace lumbra::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Far beyond any run here: a limit these runs must never reach.
constexpr std::chrono::milliseconds NO_LIMIT_REACHED = 10min;

// The test program, built beside this one.
std::string child() {
  const auto self = executable_path();
  if (!self) return "test_child.exe";
  return path_to_text((fs::path(text_to_native(*self)).parent_path() / L"test_child.exe").native());
}

std::string text_of(const fs::path& p) {
  return path_to_text(p.native());
}

// The process id a test program wrote to `file`; 0 when none came in a minute.
DWORD wait_for_pid(const fs::path& file) {
  for (int i = 0; i < 3000; ++i) {
    std::ifstream in(file);
    DWORD pid = 0;
    if (in >> pid) return pid;
    ::Sleep(20);
  }
  return 0;
}

// Whether the process ends within a minute; one that does not is ended here,
// so a failing test leaves nothing behind.
bool await_exit(DWORD pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
  if (h == nullptr) return ::GetLastError() == ERROR_INVALID_PARAMETER;  // gone
  const bool ended = ::WaitForSingleObject(h, 60000) == WAIT_OBJECT_0;
  if (!ended) ::TerminateProcess(h, 1);
  ::CloseHandle(h);
  return ended;
}

std::string letters(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t k = 0; k < n; ++k) s[k] = static_cast<char>('a' + k % 26);
  return s;
}

TEST(WindowsProcess, PassesEveryArgumentAsIs) {
  const std::vector<std::string> args = {
      "plain",
      "two words",
      "",
      " ",
      "tab\there",
      "line\nbreak",
      "quote\"inside",
      "\"",
      "\"\"",
      "ends in a backslash\\",
      "C:\\Program Files\\ffmpeg\\",
      "back\\\\slashes\\\\\"then a quote",
      "\\\\server\\share\\clip.mp4",
      "no\\quote\\here",
      "file:C:\\照片\\海边 日落.jpg",
      "\U0001F305",
      "-vf",
      "scale='min(512,iw)':-2",
  };
  std::vector<std::string> with_step = {"args"};
  with_step.insert(with_step.end(), args.begin(), args.end());
  const auto run = run_process(child(), with_step);
  ASSERT_TRUE(run.result) << run.failure.error;
  EXPECT_EQ(run.result->exit_code, 0);
  std::string expected;
  for (const auto& a : args) expected += a + '\0';
  EXPECT_EQ(run.result->out, expected);
}

TEST(WindowsProcess, CapturesBothStreamsAndTheExitCode) {
  // -1073741819 is 0xC0000005, the code of a crash.
  for (const int code : {0, 3, 255, 256, -1073741819}) {
    SCOPED_TRACE(code);
    const auto run =
        run_process(child(), {"out", "100000", "err", "2", "exit", std::to_string(code)});
    ASSERT_TRUE(run.result) << run.failure.error;
    EXPECT_FALSE(run.timed_out);
    EXPECT_FALSE(run.cancelled);
    EXPECT_EQ(run.result->exit_code, code);
    EXPECT_EQ(run.result->out, letters(100000));
    EXPECT_EQ(run.out_size, 100000u);
    // Bytes as written: no "\r\n" for "\n".
    EXPECT_EQ(run.result->err, "line 1 of the error output\nline 2 of the error output\n");
  }
}

// Both streams far beyond a pipe's buffer, stderr first: reading one stream to
// its end before the other would never finish.
TEST(WindowsProcess, KeepsStdoutUpToItsCapAndTheEndOfStderr) {
  const std::size_t size = 3'000'000;
  const struct {
    std::size_t max_out;
    std::size_t kept;
  } caps[] = {{0, 0}, {1000, 1000}, {size, size}, {static_cast<std::size_t>(-1), size}};
  for (const auto& cap : caps) {
    SCOPED_TRACE(cap.max_out);
    const auto run = run_process(
        child(),
        {"err-bytes", std::to_string(size), "err", "3000", "out", std::to_string(size), "err", "2"},
        cap.max_out, NO_LIMIT_REACHED);
    ASSERT_TRUE(run.result) << run.failure.error;
    EXPECT_EQ(run.out_size, size) << "drained, not cut short";
    EXPECT_EQ(run.result->out, letters(cap.kept));
    // The end of stderr, from the start of a line.
    const std::string& err = run.result->err;
    EXPECT_LE(err.size(), ERR_TAIL_BYTES);
    EXPECT_GT(err.size(), ERR_TAIL_BYTES - 64);
    EXPECT_TRUE(err.starts_with("line ")) << err.substr(0, 40);
    EXPECT_TRUE(
        err.ends_with("line 2999 of the error output\nline 3000 of the error output\n"
                      "line 1 of the error output\nline 2 of the error output\n"));
  }
  // One line longer than the tail: its end is kept.
  const auto run = run_process(child(), {"err-bytes", "200000"});
  ASSERT_TRUE(run.result) << run.failure.error;
  EXPECT_EQ(run.result->err, std::string(ERR_TAIL_BYTES, 'e'));
}

TEST(WindowsProcess, TellsWhyAProgramCouldNotStart) {
  const Folder dir;
  std::ofstream(dir.path() / L"notes.exe") << "not a program";
  const struct {
    const char* label;
    std::string program;
    std::vector<std::string> args;
    std::vector<int> codes;
  } cases[] = {
      {"missing", text_of(dir.path() / L"missing.exe"), {}, {ERROR_FILE_NOT_FOUND}},
      {"missing folder",
       text_of(dir.path() / L"nowhere" / L"ffmpeg.exe"),
       {},
       {ERROR_PATH_NOT_FOUND}},
      // Wine says the handle is invalid where Windows denies access.
      {"a folder", text_of(dir.path()), {}, {ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE}},
      {"not a program", text_of(dir.path() / L"notes.exe"), {}, {ERROR_BAD_EXE_FORMAT}},
      {"a NUL in an argument", child(), {"args", std::string("a\0b", 3)}, {ERROR_BAD_ARGUMENTS}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto run = run_process(c.program, c.args);
    EXPECT_FALSE(run.result);
    EXPECT_FALSE(run.timed_out);
    const std::string& error = run.failure.error;
    EXPECT_TRUE(std::any_of(c.codes.begin(), c.codes.end(), [&](int code) {
      return error.ends_with(" (os error " + std::to_string(code) + ")");
    })) << error;
    EXPECT_FALSE(error.starts_with("(os error")) << "the system's message comes first";
  }
}

// The program, what it started (still holding the pipes, or not) and a program
// that closed its outputs all end on a time limit and on a stop.
TEST(WindowsProcess, ALimitOrAStopEndsEverythingTheProgramStarted) {
  const struct {
    const char* label;
    bool by_stop;
    bool grandchild;
    std::vector<std::string> steps;
  } cases[] = {
      {"time limit", false, true, {"spawn", "{grand}", "pid", "{child}", "sleep", "600000"}},
      {"stop", true, true, {"spawn", "{grand}", "pid", "{child}", "sleep", "600000"}},
      {"outputs closed, time limit", false, false, {"pid", "{child}", "close", "sleep", "600000"}},
      {"outputs closed, stop", true, false, {"pid", "{child}", "close", "sleep", "600000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Folder dir;
    const fs::path child_file = dir.path() / L"child";
    const fs::path grand_file = dir.path() / L"grandchild";
    std::vector<std::string> args;
    for (const auto& s : c.steps)
      args.push_back(s == "{child}"   ? text_of(child_file)
                     : s == "{grand}" ? text_of(grand_file)
                                      : s);
    const auto flag = std::make_shared<CancelFlag>();
    std::thread stopper([&] {
      if (c.by_stop && wait_for_pid(child_file) != 0) flag->raise();
    });
    CapturedRun run;
    {
      CancelScope scope(flag);
      // Long enough for the programs to start, far shorter than their sleep.
      run = run_process(child(), args, -1, c.by_stop ? NO_LIMIT_REACHED : 4000ms);
    }
    stopper.join();
    ASSERT_TRUE(run.result) << run.failure.error;
    EXPECT_EQ(run.timed_out, !c.by_stop);
    EXPECT_EQ(run.cancelled, c.by_stop);
    const DWORD pid = wait_for_pid(child_file);
    ASSERT_NE(pid, 0u) << "the program did not start in time";
    EXPECT_TRUE(await_exit(pid));
    if (c.grandchild) {
      const DWORD grand = wait_for_pid(grand_file);
      ASSERT_NE(grand, 0u);
      EXPECT_TRUE(await_exit(grand));
    }
  }
}

TEST(WindowsProcess, StartsNothingOnceStopped) {
  const Folder dir;
  const auto flag = std::make_shared<CancelFlag>();
  flag->raise();
  CancelScope scope(flag);
  const auto run = run_process(child(), {"pid", text_of(dir.path() / L"ran")});
  EXPECT_TRUE(run.cancelled);
  EXPECT_FALSE(run.result);
  EXPECT_EQ(run.failure.error, CANCELLED_TEXT);
}

TEST(WindowsProcess, WhatAProgramLeavesRunningIsEndedWithIt) {
  const Folder dir;
  const fs::path grand_file = dir.path() / L"grandchild";
  // Detached from the pipes, so the run itself ends as soon as the program does.
  const auto run = run_process(child(), {"spawn-detached", text_of(grand_file), "exit", "4"}, -1,
                               NO_LIMIT_REACHED);
  ASSERT_TRUE(run.result) << run.failure.error;
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.result->exit_code, 4);
  const DWORD grand = wait_for_pid(grand_file);
  ASSERT_NE(grand, 0u);
  EXPECT_TRUE(await_exit(grand));
}

// A program killed outright, with no chance to clean up, still takes its runs' programs along.
TEST(WindowsProcess, ProgramsDieWithTheProgramThatRanThem) {
  const Folder dir;
  const fs::path tool_file = dir.path() / L"tool";
  std::wstring line = L"\"" + text_to_native(child()) + L"\" nest \"" + tool_file.native() + L"\"";
  STARTUPINFOW startup{sizeof startup};
  PROCESS_INFORMATION program{};
  ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &startup, &program));
  const DWORD tool = wait_for_pid(tool_file);
  ::TerminateProcess(program.hProcess, 1);
  ::WaitForSingleObject(program.hProcess, INFINITE);
  ::CloseHandle(program.hThread);
  ::CloseHandle(program.hProcess);
  ASSERT_NE(tool, 0u) << "the tool never started";
  EXPECT_TRUE(await_exit(tool));
}

TEST(WindowsProcess, KnowsItsOwnPath) {
  const auto self = executable_path();
  ASSERT_TRUE(self);
  const fs::path path(text_to_native(*self));
  EXPECT_TRUE(path.is_absolute()) << *self;
  EXPECT_EQ(path.filename(), L"test_platform_win.exe");
  EXPECT_TRUE(fs::is_regular_file(path));
}

}  // namespace
}  // namespace lumbra::platform
