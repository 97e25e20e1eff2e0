// The HTTPS GET over WinHTTP, which checks certificates against the system's
// store and names by itself.
#include "platform/https_get.h"

#include "platform/win/winhttp_call.h"

#include <algorithm>

namespace lumbra::platform {

namespace {

// The body is taken in pieces of this size, so the cap is overshot by less than one.
constexpr std::size_t READ_PIECE = 1024;
constexpr int MAX_REDIRECTS = 5;

HttpsStage stage_of(const win::WinHttpOutcome& outcome, bool capped) {
  const HttpFailure failure = outcome.exchange.failure;
  switch (outcome.failed_in) {
    case win::WinHttpStep::None:
      return HttpsStage::None;
    case win::WinHttpStep::Open:
      return HttpsStage::CreateClient;
    case win::WinHttpStep::Request:
      return HttpsStage::OpenRequest;
    case win::WinHttpStep::Send:
      if (failure == HttpFailure::Connect) return HttpsStage::Connect;
      // Stuck reaching the address rather than looking the name up or in TLS.
      if (failure == HttpFailure::TimedOut && outcome.resolved && !outcome.connected)
        return HttpsStage::Connect;
      return HttpsStage::Send;
    case win::WinHttpStep::Receive:
      return failure == HttpFailure::Tls ? HttpsStage::Send : HttpsStage::Receive;
    case win::WinHttpStep::Read:
      return capped ? HttpsStage::None : HttpsStage::Read;
  }
  return HttpsStage::Read;
}

}  // namespace

HttpsGetResult https_get(const std::string& url, const HttpsGetOptions& options) {
  HttpsGetResult result;
  if (options.ca_file) {
    // WinHTTP trusts the system's store and nothing narrower.
    result.failed = HttpsStage::CreateClient;
    result.failure = HttpFailure::Setup;
    result.error = "a certificate authority file is not supported on Windows";
    return result;
  }
  win::WinHttpCall call;
  call.url = url;
  call.user_agent = options.user_agent;
  call.https_only = true;
  call.max_redirects = MAX_REDIRECTS;
  call.resolve_ms = static_cast<int>(options.resolve_timeout_ms);
  call.connect_ms = static_cast<int>(options.connect_timeout_ms);
  call.send_ms = static_cast<int>(options.send_timeout_ms);
  call.receive_ms = static_cast<int>(options.receive_timeout_ms);
  // The whole request can never take longer than all four limits together.
  call.total = std::chrono::milliseconds(options.resolve_timeout_ms + options.connect_timeout_ms +
                                         options.send_timeout_ms + options.receive_timeout_ms);

  const std::size_t max_bytes = std::max<std::size_t>(options.max_bytes, 1);
  bool capped = false;
  const auto outcome = win::run_winhttp(call, [&](long, std::string_view chunk) {
    while (!chunk.empty() && result.body.size() < max_bytes) {
      const std::size_t piece = std::min(READ_PIECE, chunk.size());
      result.body.append(chunk.substr(0, piece));
      chunk.remove_prefix(piece);
    }
    capped = result.body.size() >= max_bytes;
    return !capped;
  });
  result.status = outcome.exchange.status;
  result.failed = stage_of(outcome, capped);
  if (result.failed != HttpsStage::None) {
    result.failure = outcome.exchange.failure;
    result.error = outcome.exchange.error;
  }
  return result;
}

}  // namespace lumbra::platform
