/*
 * Starts httplib servers on a loopback port from a background thread, and provides helpers that
 * find an unused port, count established connections to a port, and clear proxy variables.
 * LoopbackServer wraps start_on_loopback. Routes are added to the server it owns, start() binds
 * and launches it, and the destructor stops and joins the thread only when one was started.
 */
#include "tests/support/loopback_server.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace lumbra::test {

int start_on_loopback(httplib::Server& server, std::thread& thread, std::size_t workers,
                      const char* service, const char* host) {
  // Set before the accept loop starts, so that every request is handled by a pool of exactly
  // `workers` threads.
  server.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  const int port = server.bind_to_any_port(host);
  if (port <= 0) throw std::runtime_error(std::string(service) + ": cannot bind a port on " + host);
  thread = std::thread([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {}

LoopbackServer::~LoopbackServer() {
  // A server whose start() was never called has no thread, so there is nothing to stop or join.
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

void LoopbackServer::start(const char* service, std::size_t workers) {
  port_ = start_on_loopback(*server_, thread_, workers, service);
}

std::string LoopbackServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

NoProxies::NoProxies() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"})
    cleared_.push_back(std::make_unique<EnvVar>(name, std::nullopt));
}

int closed_port() {
  // Binding port 0 lets the kernel pick a free loopback port, getsockname reads which one it
  // chose, and closing the socket frees it again, so nothing listens there afterwards.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::size_t connections_to(int port) {
  std::size_t count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // Each row holds addresses as hex IP:port and the state in hex, where 01 means ESTABLISHED.
      // Matching the remote port counts the connecting side: remote 0100007F:1F90 gives port
      // 0x1F90 = 8080.
      const auto colon = remote.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port && state == "01") ++count;
    }
  }
  return count;
}

}  // namespace lumbra::test
