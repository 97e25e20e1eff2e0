#pragma once
// The command surface over loopback HTTP, so a real browser can drive the real
// page against the real core. Loopback only, and every command needs the token.

#include "app/dispatcher.h"
#include "tools/bridge/event_hub.h"
#include "tools/bridge/test_shell.h"
#include "tools/bridge/ui_thread.h"

#include <httplib.h>

#include <atomic>
#include <string>

namespace lumbra::bridge {

class BridgeServer {
 public:
  BridgeServer(Dispatcher& dispatcher, EventHub& events, TestShell& shell, std::string token);
  ~BridgeServer();

  // Binds 127.0.0.1:port (0 picks a free port); the bound port, or -1.
  int bind(int port);
  // Serves until stop(); returns false when serving failed.
  bool serve();
  void stop();

 private:
  void install_routes();
  bool host_allowed(const httplib::Request& req) const;
  bool token_ok(std::string_view presented) const;
  bool token_ok(const httplib::Request& req) const;
  void invoke(const httplib::Request& req, httplib::Response& res);
  void events(httplib::Response& res);

  Dispatcher& dispatcher_;
  EventHub& hub_;
  TestShell& shell_;
  std::string token_;
  int port_ = -1;
  std::atomic<bool> stopping_{false};
  UiThread ui_;
  httplib::Server server_;
};

}  // namespace lumbra::bridge
