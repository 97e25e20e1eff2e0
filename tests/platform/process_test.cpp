#include "platform/process.h"

#include "platform/cancel.h"

#include "tests/support/barriers.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace lumbra::platform {
namespace {

using namespace std::chrono_literals;
using test::await_exit;
using test::PidChannel;
using test::TempDir;

// Far beyond any run here: a limit these runs must never reach.
constexpr std::chrono::milliseconds NO_LIMIT_REACHED = 10min;

TEST(ProcessRun, TimeLimitKillsTheWholeGroup) {
  // The shell waits on a background sleep that keeps both pipes open.
  const auto run = run_process("/bin/sh", {"-c", "sleep 100 & echo $!; wait"}, -1, 500ms);
  ASSERT_TRUE(run.result) << run.failure.error;
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.result->exit_code, 128 + SIGKILL);
  const pid_t sleeper = std::stoi(run.result->out);
  EXPECT_TRUE(await_exit(sleeper));

  // Inside its limit nothing changes.
  const auto quick = run_process("/bin/sh", {"-c", "printf ok; exit 3"}, -1, NO_LIMIT_REACHED);
  ASSERT_TRUE(quick.result);
  EXPECT_FALSE(quick.timed_out);
  EXPECT_EQ(quick.result->out, "ok");
  EXPECT_EQ(quick.result->exit_code, 3);
}

// A program that closes its outputs first and then keeps running: the time
// limit and a stop still end it.
TEST(ProcessRun, LimitAndStopHoldAfterTheOutputsClose) {
  for (const bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "stop" : "time limit");
    TempDir dir;
    const PidChannel started(dir.str() + "/started");
    const auto flag = std::make_shared<CancelFlag>();
    pid_t tool = 0;
    bool ended = false;
    std::thread watcher([&] {
      tool = started.receive().value_or(0);
      if (tool <= 0) return;
      if (by_stop) flag->raise();
      // Ended by the run, or else by us: a failure rather than a hang.
      ended = await_exit(tool);
      if (!ended) ::kill(tool, SIGKILL);
    });
    CapturedRun run;
    {
      CancelScope scope(flag);
      run = run_process(
          "/bin/sh",
          {"-c", "exec >/dev/null 2>&1; echo $$ > '" + started.path() + "'; exec sleep 100"}, -1,
          by_stop ? NO_LIMIT_REACHED : 1000ms);
    }
    watcher.join();
    ASSERT_GT(tool, 0) << "the program never started";
    EXPECT_TRUE(ended);
    EXPECT_EQ(run.timed_out, !by_stop);
    EXPECT_EQ(run.cancelled, by_stop);
  }
}

TEST(ProcessRun, AStopKillsTheWholeGroupAndStartsNothingAfter) {
  TempDir dir;
  const PidChannel started(dir.str() + "/started");
  const auto flag = std::make_shared<CancelFlag>();
  CancelScope scope(flag);
  pid_t sleeper = 0;
  std::thread stopper([&] {
    sleeper = started.receive().value_or(0);
    flag->raise();
  });
  // The sleeper's number goes through the pipe: the output is thrown away on a stop.
  const auto run =
      run_process("/bin/sh", {"-c", "sleep 100 & echo $! > '" + started.path() + "'; wait"}, -1,
                  NO_LIMIT_REACHED);
  stopper.join();
  EXPECT_TRUE(run.cancelled);
  EXPECT_FALSE(run.timed_out);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(await_exit(sleeper));

  // Once stopped, no program is started at all.
  const std::string mark = dir.str() + "/ran";
  const auto after = run_process("/bin/sh", {"-c", "echo started > '" + mark + "'"});
  EXPECT_TRUE(after.cancelled);
  EXPECT_FALSE(after.result);
  EXPECT_FALSE(std::filesystem::exists(mark));
}

TEST(ProcessRun, WhatAProgramLeavesRunningIsEndedWithIt) {
  // Detached from the pipes, so the run itself ends at once.
  const auto run = run_process("/bin/sh", {"-c", "sleep 100 </dev/null >/dev/null 2>&1 & echo $!"});
  ASSERT_TRUE(run.result) << run.failure.error;
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.result->exit_code, 0);
  EXPECT_TRUE(await_exit(std::stoi(run.result->out)));
}

TEST(ProcessRun, AChildDiesWithTheProgramThatStartedIt) {
  TempDir t;
  const PidChannel started(t.str() + "/started");
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    // Stands in for the program: starts a long tool run and is killed mid-way.
    run_process("/bin/sh", {"-c", "echo $$ > '" + started.path() + "'; exec sleep 100"});
    ::_exit(0);
  }
  const pid_t tool = started.receive().value_or(0);
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  ASSERT_GT(tool, 0) << "the tool never started";
  EXPECT_TRUE(await_exit(tool));
}

TEST(ProcessRun, StandardErrorKeepsItsLastLinesWithinTheBound) {
  // One line longer than the bound: only what follows it is kept.
  const auto long_line = run_process(
      "/bin/sh",
      {"-c", "head -c 1000000 /dev/zero | tr '\\0' x >&2; printf '\\nlast words\\n' >&2"});
  ASSERT_TRUE(long_line.result) << long_line.failure.error;
  EXPECT_EQ(long_line.result->err, "last words\n");

  // Many short lines: the last of them, whole and in order, up to the bound.
  const auto many = run_process("/bin/sh", {"-c", "seq 1 100000 >&2"});
  ASSERT_TRUE(many.result) << many.failure.error;
  const std::string& err = many.result->err;
  ASSERT_FALSE(err.empty());
  EXPECT_LE(err.size(), ERR_TAIL_BYTES);
  EXPECT_GT(err.size(), ERR_TAIL_BYTES - 8) << "no more than a cut line is dropped";
  long expected = std::stol(err);
  for (std::size_t at = 0; at < err.size(); ++expected) {
    const std::size_t lf = err.find('\n', at);
    ASSERT_NE(lf, std::string::npos);
    ASSERT_EQ(err.substr(at, lf - at), std::to_string(expected)) << "at byte " << at;
    at = lf + 1;
  }
  EXPECT_EQ(expected, 100001);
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
