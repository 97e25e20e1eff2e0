// lumbra-bridge: the command surface on 127.0.0.1 for page tests and development.
//   lumbra-bridge --port P --token T [--update-url https://… [--update-ca ca.pem]]

#include "app/core.h"
#include "app/update.h"
#include "tools/bridge/bridge_server.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: lumbra-bridge --port P --token T   (P = 0 picks a free port)\n"
               "         [--update-url https://HOST:PORT/PATH [--update-ca CA.pem]]   (tests)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = -1;
  std::string token;
  std::optional<std::string> update_url;
  std::optional<std::string> update_ca;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) {
      char* end = nullptr;
      const long p = std::strtol(argv[i + 1], &end, 10);
      if (*end != '\0' || p < 0 || p > 65535) return usage();
      port = static_cast<int>(p);
    } else if (std::strcmp(argv[i], "--token") == 0) {
      token = argv[i + 1];
    } else if (std::strcmp(argv[i], "--update-url") == 0) {
      update_url = argv[i + 1];
    } else if (std::strcmp(argv[i], "--update-ca") == 0) {
      update_ca = argv[i + 1];
    } else {
      return usage();
    }
  }
  if (argc % 2 == 0 || port < 0 || token.empty()) return usage();
  // Tests point the version check (and the download page with it) at their own server.
  lumbra::UpdateSource update = lumbra::default_update_source();
  if (update_url) {
    if (!update_url->starts_with("https://") || !lumbra::parse_update_url(*update_url))
      return usage();
    update = {*update_url, update_ca};
  } else if (update_ca) {
    return usage();
  }

  // Signals are taken by one thread that stops the server, never by a handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  lumbra::bridge::EventHub hub;
  lumbra::bridge::TestShell shell;
  lumbra::Core core(hub, shell, std::move(update));

  lumbra::bridge::BridgeServer server(core.dispatcher(), hub, shell, token);
  const int bound = server.bind(port);
  if (bound < 0) {
    std::fprintf(stderr, "lumbra-bridge: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("listening on http://127.0.0.1:%d\n", bound);
  std::fflush(stdout);

  std::thread stopper([&] {
    int received = 0;
    sigwait(&stop_signals, &received);
    server.stop();
  });
  const bool ok = server.serve();
  // Async work still running is abandoned, as when the window closes.
  std::fflush(stdout);
  std::_Exit(ok ? 0 : 1);
}
