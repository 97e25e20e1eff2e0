#include "tests/support/loopback_server.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace lumbra::test {

int start_on_loopback(httplib::Server& server, std::thread& thread, std::size_t workers,
                      const char* service) {
  server.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error(std::string(service) + ": cannot bind a port on 127.0.0.1");
  thread = std::thread([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

}  // namespace lumbra::test
