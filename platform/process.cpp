#include "platform/process.h"

#include "platform/cancel.h"
#include "platform/fs.h"
#include "platform/output_tail.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string_view>

extern char** environ;

namespace lumbra::platform {

namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_read();
    close_write();
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

enum class Ended { Exited, TimedOut, Cancelled };

// Whether the child has ended, without reaping it.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Reads both pipes until both are closed and the child has exited: a tool that
// closes its outputs and keeps running is still under its limit and its stop.
// Stdout beyond `max_out` is counted and dropped, stderr keeps its last
// ERR_TAIL_BYTES, so a runaway tool cannot exhaust memory.
Ended wait_for_end(pid_t pid, Pipe& out_pipe, Pipe& err_pipe, std::string& out,
                   std::size_t& out_size, OutputTail& err, std::size_t max_out,
                   std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Readable once the child has exited; without it (an old kernel) the child
  // is looked at every CANCEL_POLL.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } close_pidfd{pidfd};
  pollfd fds[3] = {{out_pipe.read, POLLIN, 0}, {err_pipe.read, POLLIN, 0}, {pidfd, POLLIN, 0}};
  char buffer[65536];
  int open_pipes = 2;
  bool exited = false;
  const bool stoppable = current_cancel_flag() != nullptr;
  while (open_pipes > 0 || !exited) {
    if (cancel_requested()) return Ended::Cancelled;
    int wait_ms = stoppable || (pidfd < 0 && !exited) ? static_cast<int>(CANCEL_POLL.count()) : -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Ended::TimedOut;
      const auto capped = std::min<std::int64_t>(left.count(), 60000);
      wait_ms = static_cast<int>(wait_ms < 0 ? capped : std::min<std::int64_t>(capped, wait_ms));
    }
    const int ready = ::poll(fds, 3, wait_ms);
    if (ready < 0 && errno != EINTR) return Ended::Exited;
    if (!exited && (pidfd >= 0 ? ready > 0 && fds[2].revents != 0 : has_exited(pid))) {
      exited = true;
      fds[2].fd = -1;
    }
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open_pipes;
        continue;
      }
      const auto size = static_cast<std::size_t>(n);
      if (i == 0) {
        if (out.size() < max_out) out.append(buffer, std::min(size, max_out - out.size()));
        out_size += size;
      } else {
        err.add(std::string_view(buffer, size));
      }
    }
  }
  return Ended::Exited;
}

// The forked child, up to exec. Only system calls from here on: the parent may
// have other threads, whose locks a forked copy can never take.
[[noreturn]] void exec_child(const char* program, char* const* argv, pid_t parent, int out_fd,
                             int err_fd, int report_fd) {
  const auto fail = [report_fd](int error) {
    ssize_t ignored = ::write(report_fd, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
  };
  // A group of its own, so a time-out can end everything the tool started.
  if (::setpgid(0, 0) != 0) fail(errno);
  // Killed with the thread that started it, even when we are killed outright.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != parent) ::_exit(127);  // gone before the line above took effect
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);

  const int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd < 0) fail(errno);
  if (::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 ||
      ::dup2(err_fd, STDERR_FILENO) < 0)
    fail(errno);
  ::execve(program, argv, environ);
  fail(errno);
  ::_exit(127);  // not reached: the lambda above is not known to end
}

}  // namespace

CapturedRun run_process(const std::string& program, const std::vector<std::string>& args,
                        std::size_t max_out, std::chrono::milliseconds time_limit) {
  CapturedRun run;
  if (cancel_requested()) {
    run.cancelled = true;
    run.failure.error = CANCELLED_TEXT;
    return run;
  }
  Pipe out_pipe, err_pipe, report_pipe;
  if (!out_pipe.open() || !err_pipe.open() || !report_pipe.open()) {
    run.failure.error = os_error_text(errno);
    return run;
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    run.failure.error = os_error_text(errno);
    return run;
  }
  if (pid == 0)
    exec_child(program.c_str(), argv.data(), parent, out_pipe.write, err_pipe.write,
               report_pipe.write);

  out_pipe.close_write();
  err_pipe.close_write();
  report_pipe.close_write();

  // The report pipe closes on exec; a number on it is why exec failed.
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(report_pipe.read, &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    run.failure.error = os_error_text(child_error);
    return run;
  }

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (time_limit.count() > 0) deadline = std::chrono::steady_clock::now() + time_limit;
  ProcessResult result;
  OutputTail err(ERR_TAIL_BYTES);
  switch (wait_for_end(pid, out_pipe, err_pipe, result.out, run.out_size, err, max_out, deadline)) {
    case Ended::Exited:
      break;
    case Ended::TimedOut:
      run.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    case Ended::Cancelled:
      run.cancelled = true;
      ::kill(-pid, SIGKILL);
      break;
  }
  result.err = err.take();

  // Ended (or killed just now), and waited for without reaping, so the group's
  // number cannot be reused while whatever the tool left behind in it is killed.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status))
    result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.exit_code = 128 + WTERMSIG(status);
  run.result = std::move(result);
  return run;
}

std::optional<std::string> executable_path() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace lumbra::platform
