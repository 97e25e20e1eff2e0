#pragma once
// One request over WinHTTP in asynchronous mode, so that the waiting thread
// can give up at once: on the thread's cancel flag or the overall deadline it
// closes the request handle, which ends whatever WinHTTP was doing.

#include "platform/http.h"

#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

namespace lumbra::platform::win {

struct WinHttpCall {
  std::string url;
  const std::string* json_body = nullptr;
  std::vector<std::string> header_lines;
  std::string user_agent;
  // WinHttpSetTimeouts' four limits, in milliseconds.
  int resolve_ms = 0;
  int connect_ms = 0;
  int send_ms = 0;
  int receive_ms = 0;
  // The whole exchange, the body included.
  std::chrono::milliseconds total{0};
  bool https_only = false;
  // Redirects are followed (never from https to http) up to this many; none when 0.
  int max_redirects = 0;
};

// The WinHTTP call a request gave up in, in the order a request goes through.
enum class WinHttpStep { None, Open, Request, Send, Receive, Read };

struct WinHttpOutcome {
  HttpExchange exchange;
  WinHttpStep failed_in = WinHttpStep::None;
  // How far sending got before it failed.
  bool resolved = false;
  bool connected = false;
};

WinHttpOutcome run_winhttp(const WinHttpCall& call, const BodySink& sink);

}  // namespace lumbra::platform::win
