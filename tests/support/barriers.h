#pragma once
// Waiting in tests for what happens, never for a time to pass. Each wait gives
// up after a minute, so a broken run fails instead of hanging the suite; a
// healthy one never comes near that.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace lumbra::test {

// Looks at `condition` until it holds, for state that no event announces.
bool eventually(const std::function<bool()>& condition);

// Blocks until the process `pid` has ended (a zombie counts): true then.
bool await_exit(pid_t pid);

// A named pipe through which a program under test says it got somewhere, with
// its process number: `echo $$ > PATH` blocks the program until receive() reads it.
class PidChannel {
 public:
  explicit PidChannel(const std::string& path);
  const std::string& path() const { return path_; }
  // The number written, once a program has written it.
  std::optional<pid_t> receive() const;

 private:
  std::string path_;
};

}  // namespace lumbra::test
