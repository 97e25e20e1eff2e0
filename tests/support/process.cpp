/*
 * Runs test programs as real child processes. Each child gets the current environment plus
 * overrides, its standard output is read line by line through a pipe, and it is stopped with
 * SIGTERM. Bridge starts the bridge program on port 0 and parses the chosen port from its first
 * output line. private_homes and folder_snapshot prepare and inspect the folders such a program
 * writes.
 */
#include "tests/support/process.h"

#include "platform/fs.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace lumbra::test {

std::filesystem::path bin_dir() {
  // /proc/self/exe resolves to the running test binary, so the folder it sits in is where the
  // other programs are looked for.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

std::map<std::string, std::optional<std::string>> private_homes(
    const TempDir& home, std::map<std::string, std::optional<std::string>> env) {
  // emplace never overwrites, so a variable the caller already put in `env` keeps the caller's
  // value.
  env.emplace("XDG_CONFIG_HOME", home.str() + "/config");
  env.emplace("XDG_DATA_HOME", home.str() + "/data");
  env.emplace("XDG_STATE_HOME", home.str() + "/state");
  env.emplace("XDG_CACHE_HOME", home.str() + "/cache");
  // Only TMPDIR is created now, through dir(). The XDG folders are named but left to the program
  // to create.
  env.emplace("TMPDIR", home.dir("tmp"));
  return env;
}

std::map<std::string, std::string> folder_snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file())
      files[std::filesystem::relative(e.path(), root).native()] = *platform::read_file(e.path()).bytes;
  return files;
}

ChildProcess::ChildProcess(std::vector<std::string> argv,
                           std::map<std::string, std::optional<std::string>> env) {
  std::map<std::string, std::string> merged;
  // The inherited environment is copied first, and entries without '=' are dropped.
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (auto& [k, v] : env) {
    // A value replaces the inherited one and nullopt erases it. For example, {"HOME", nullopt}
    // removes HOME from the child's environment.
    if (v)
      merged[k] = *v;
    else
      merged.erase(k);
  }
  std::vector<std::string> env_strings;
  for (auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  // These arrays point into env_strings and argv, which must stay alive until posix_spawn has
  // returned.
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child, apart from the dup2 onto its stdout, so the
  // write end closes when the child exits.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // args[0] is taken as a path, because posix_spawn does not search PATH.
  const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  stdout_fd_ = fds[0];
  if (rc != 0) throw std::runtime_error(std::string("cannot start ") + argv[0]);
}

ChildProcess::~ChildProcess() {
  stop();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

// A complete line already in buffer_ is returned before any further read. A final fragment with no
// newline is never returned: end of output or a read error yields nullopt.
std::optional<std::string> ChildProcess::read_line() {
  for (;;) {
    const auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    char chunk[4096];
    const ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

int ChildProcess::stop() {
  // The status is cached, so a second call, including the destructor's, neither signals nor waits
  // again.
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  status_ = status;
  return status;
}

Bridge::Bridge(std::map<std::string, std::optional<std::string>> env, std::string t)
    : process({(bin_dir() / "lumbra-bridge").string(), "--port", "0", "--token", t},
              std::move(env)),
      token(std::move(t)) {
  const auto line = process.read_line();
  const std::string prefix = "listening on http://127.0.0.1:";
  if (!line || line->rfind(prefix, 0) != 0)
    throw std::runtime_error("bridge did not announce its address: " + line.value_or("<eof>"));
  port = std::stoi(line->substr(prefix.size()));
}

}  // namespace lumbra::test
