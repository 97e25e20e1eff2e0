#pragma once
// Test services on this machine: starting one on a free port, and what a test
// needs to watch its connections and keep its requests local.

#include "tests/support/temp_dir.h"

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace lumbra::test {

// Binds to `host` (an address of this machine), starts the accept loop on
// `thread` and returns once it runs (a stop before that would be lost).
// `workers` requests are served at once, so that replies held back keep no
// other request waiting. Throws naming `service`.
int start_on_loopback(httplib::Server& server, std::thread& thread, std::size_t workers,
                      const char* service, const char* host = "127.0.0.1");

// A one-off service for a test: routes go in first, then start(); it stops
// when the scope ends.
class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& routes() { return *server_; }
  void start(const char* service, std::size_t workers = 4);
  // "http://127.0.0.1:PORT"
  std::string url() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// Clears every proxy variable for one scope: the user's proxy is no place for a
// test's requests, and a request meant to fail locally must not go out to it.
class NoProxies {
 public:
  NoProxies();

 private:
  std::vector<std::unique_ptr<EnvVar>> cleared_;
};

// A loopback port nobody listens on (it was free a moment ago).
int closed_port();

// TCP connections of this machine to `port` in the ESTABLISHED state, counted
// on the connecting side: a request abandoned or finished has closed its own.
std::size_t connections_to(int port);

}  // namespace lumbra::test
