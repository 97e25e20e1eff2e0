#pragma once
// Starting a program with an argument vector (never through a shell), stdin
// closed, and both output streams captured whole. The program runs in a
// process group of its own (on Windows, a job) and is killed with us, so
// nothing it starts can outlive the run or the program.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace lumbra::platform {

struct ProcessResult {
  std::string out;
  std::string err;
  int exit_code = 0;  // a signal's number is reported as 128 + signal, as shells do
};

struct ProcessFailure {
  std::string error;  // the system's text for why the program could not start
};

// How much of a program's standard error is kept: its end, where a failing
// tool says why.
inline constexpr std::size_t ERR_TAIL_BYTES = 65536;

// Runs `program` with `args` (not including argv[0]) and waits for it to exit
// and close its outputs. Output is read from both pipes together, so a child
// filling one pipe while we wait on the other cannot deadlock. Output beyond
// `max_out` bytes on stdout is still drained but not kept; `out_size` tells the
// true length. Of stderr only the last ERR_TAIL_BYTES are kept, from the start
// of a line unless one line fills them all.
// A positive `time_limit` bounds the run: when it passes, the whole process
// group is killed, `timed_out` is set and `result` holds what was read.
// Work stopped through the thread's cancel flag (platform/cancel.h) kills the
// group the same way and sets `cancelled`; once stopped, nothing is started.
struct CapturedRun {
  std::optional<ProcessResult> result;
  std::size_t out_size = 0;
  ProcessFailure failure;
  bool timed_out = false;
  bool cancelled = false;
};
CapturedRun run_process(const std::string& program, const std::vector<std::string>& args,
                        std::size_t max_out = static_cast<std::size_t>(-1),
                        std::chrono::milliseconds time_limit = std::chrono::milliseconds{0});

// The running program's own path, if the system tells it.
std::optional<std::string> executable_path();

}  // namespace lumbra::platform
