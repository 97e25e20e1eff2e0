#pragma once
// Starting a test service's server on a free port of 127.0.0.1.

#include <cstddef>
#include <thread>

namespace httplib {
class Server;
}

namespace lumbra::test {

// Binds, starts the accept loop on `thread` and returns once it runs (a stop
// before that would be lost). `workers` requests are served at once, so that
// replies held back keep no other request waiting. Throws naming `service`.
int start_on_loopback(httplib::Server& server, std::thread& thread, std::size_t workers,
                      const char* service);

}  // namespace lumbra::test
