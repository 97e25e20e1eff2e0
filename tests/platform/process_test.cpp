#include "platform/process.h"

#include "platform/cancel.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace lumbra::platform {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// Gone, or a zombie nobody has reaped yet: either way no longer running.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool ends_within(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(ProcessRun, TimeLimitKillsTheWholeGroup) {
  // The shell waits on a background sleep that keeps both pipes open.
  const auto started = std::chrono::steady_clock::now();
  const auto run = run_process("/bin/sh", {"-c", "sleep 100 & echo $!; wait"}, -1, 500ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(run.result) << run.failure.error;
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.result->exit_code, 128 + SIGKILL);
  EXPECT_LT(took, 10s);
  const pid_t sleeper = std::stoi(run.result->out);
  EXPECT_TRUE(ends_within(sleeper, 10s));
  if (!ended(sleeper)) ::kill(sleeper, SIGKILL);

  // Inside its limit nothing changes.
  const auto quick = run_process("/bin/sh", {"-c", "printf ok; exit 3"}, -1, 10s);
  ASSERT_TRUE(quick.result);
  EXPECT_FALSE(quick.timed_out);
  EXPECT_EQ(quick.result->out, "ok");
  EXPECT_EQ(quick.result->exit_code, 3);
}

TEST(ProcessRun, AStopKillsTheWholeGroupAtOnceAndStartsNothingAfter) {
  const auto flag = std::make_shared<CancelFlag>();
  CancelScope scope(flag);
  std::thread stopper([flag] {
    std::this_thread::sleep_for(300ms);
    flag->raise();
  });
  // The sleeper's number is written to a file: the output is thrown away on a stop.
  TempDir dir;
  const std::string pid_file = dir.str() + "/pid";
  const auto started = std::chrono::steady_clock::now();
  const auto run = run_process(
      "/bin/sh", {"-c", "sleep 100 & echo $! > '" + pid_file + "'; wait"}, -1, 60s);
  const auto took = std::chrono::steady_clock::now() - started;
  stopper.join();
  EXPECT_TRUE(run.cancelled);
  EXPECT_FALSE(run.timed_out);
  EXPECT_LT(took, 1s);
  std::ifstream in(pid_file);
  pid_t sleeper = 0;
  ASSERT_TRUE(in >> sleeper);
  EXPECT_TRUE(ends_within(sleeper, 1s));
  if (!ended(sleeper)) ::kill(sleeper, SIGKILL);

  // Once stopped, no program is started at all.
  const auto after = run_process("/bin/sh", {"-c", "echo started > '" + pid_file + "'"});
  EXPECT_TRUE(after.cancelled);
  EXPECT_FALSE(after.result);
  std::ifstream again(pid_file);
  std::string first;
  again >> first;
  EXPECT_NE(first, "started");
}

TEST(ProcessRun, WhatAProgramLeavesRunningIsEndedWithIt) {
  // Detached from the pipes, so the run itself ends at once.
  const auto run = run_process("/bin/sh", {"-c", "sleep 100 </dev/null >/dev/null 2>&1 & echo $!"});
  ASSERT_TRUE(run.result) << run.failure.error;
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.result->exit_code, 0);
  const pid_t sleeper = std::stoi(run.result->out);
  EXPECT_TRUE(ends_within(sleeper, 10s));
  if (!ended(sleeper)) ::kill(sleeper, SIGKILL);
}

TEST(ProcessRun, AChildDiesWithTheProgramThatStartedIt) {
  TempDir t;
  const std::string pid_file = t.str() + "/pid";
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    // Stands in for the program: starts a long tool run and is killed mid-way.
    run_process("/bin/sh", {"-c", "echo $$ > '" + pid_file + ".tmp'; mv '" + pid_file + ".tmp' '" +
                                      pid_file + "'; exec sleep 100"});
    ::_exit(0);
  }
  pid_t tool = 0;
  for (int i = 0; i < 500 && tool == 0; ++i) {
    std::ifstream in(pid_file);
    if (!(in >> tool)) tool = 0;
    if (tool == 0) std::this_thread::sleep_for(20ms);
  }
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  ASSERT_GT(tool, 0) << "the tool never started";
  EXPECT_TRUE(ends_within(tool, 10s));
  if (!ended(tool)) ::kill(tool, SIGKILL);
}

TEST(ProcessRun, StartFailuresAreReportedNotRun) {
  TempDir t;
  const std::string not_executable = t.file("tool", "#!/bin/sh\necho ran\n");
  for (const std::string& program : {std::string("/no/such/tool"), not_executable}) {
    const auto run = run_process(program, {});
    EXPECT_FALSE(run.result) << program;
    EXPECT_FALSE(run.failure.error.empty()) << program;
  }
}

}  // namespace
}  // namespace lumbra::platform
