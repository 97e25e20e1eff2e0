#pragma once
// A child program started for a test: real process, stdout readable by line,
// stopped with SIGTERM when the test is done.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace lumbra::test {

// The folder holding the test programs, which is where every program is built.
std::filesystem::path bin_dir();

class ChildProcess {
 public:
  // `env` entries replace or add variables; a nullopt value removes one.
  ChildProcess(std::vector<std::string> argv,
               std::map<std::string, std::optional<std::string>> env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of standard output without its newline; none at end of output.
  std::optional<std::string> read_line();
  // Sends SIGTERM and waits; returns the exit status as waitpid gave it.
  int stop();

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

class TempDir;

// `env` plus private config, data, state, cache and temp folders inside `home`, so a
// program under test never writes into the real home.
std::map<std::string, std::optional<std::string>> private_homes(
    const TempDir& home, std::map<std::string, std::optional<std::string>> env = {});

// Every regular file below `root`: its path relative to root (raw bytes) -> its bytes.
std::map<std::string, std::string> folder_snapshot(const std::filesystem::path& root);

// Starts lumbra-bridge on a free port with a private token.
struct Bridge {
  explicit Bridge(std::map<std::string, std::optional<std::string>> env = {},
                  std::string token = "test-token-123");
  ChildProcess process;
  std::string token;
  int port = 0;
};

}  // namespace lumbra::test
