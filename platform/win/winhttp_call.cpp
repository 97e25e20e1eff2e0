/*
 * Runs one HTTP exchange through WinHTTP's asynchronous mode as a blocking call. run_winhttp
 * drives sending, receiving and each read as steps: each is started, then waited for on a Progress
 * that on_status fills under its mutex. A stop or the deadline closes the request, ending the
 * step; callbacks may still come after that, so they own a share of the Progress, passed as the
 * request's context and freed on the closing notification. Body chunks go to the caller's sink,
 * which decides whether reading goes on.
 */
#include "platform/win/winhttp_call.h"

#include "platform/cancel.h"
#include "platform/win/error_text.h"

#include <fmt/format.h>
#include <winhttp.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace lumbra::platform::win {

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD READ_SIZE = 64 * 1024;

// UTF-8 to UTF-16 in two passes: the first call only measures, the second fills a string of that
// size; a failed measure (0) yields an empty string.
std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(size, 0)), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(std::max(size, 0)), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                        nullptr, nullptr);
  return text;
}

// WinHTTP's own codes read from its message table, the others from the system's.
std::string error_text(DWORD code) {
  // Codes between WINHTTP_ERROR_BASE and WINHTTP_ERROR_LAST, ends included, get winhttp.dll's
  // module handle; any other code gets a null module.
  const bool own = code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST;
  return message_text(code, own ? ::GetModuleHandleW(L"winhttp.dll") : nullptr);
}

// Every certificate or secure-channel error, and a demanded client certificate, counts as Tls;
// unlisted codes, a cancelled operation among them, are Other.
HttpFailure failure_of(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return HttpFailure::Resolve;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return HttpFailure::Connect;
    case ERROR_WINHTTP_TIMEOUT:
      return HttpFailure::TimedOut;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return HttpFailure::Tls;
    default:
      return HttpFailure::Other;
  }
}

struct InternetClose {
  void operator()(HINTERNET handle) const { ::WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, InternetClose>;

// What WinHTTP's callbacks tell the waiting thread. Shared with the callbacks:
// a request closed on a stop may still call back after the waiting thread left.
struct Progress {
  std::mutex mutex;
  std::condition_variable changed;
  DWORD completed = 0;  // the status that ended the step under way; 0 while it runs
  DWORD error = 0;      // with WINHTTP_CALLBACK_STATUS_REQUEST_ERROR
  DWORD read = 0;       // with WINHTTP_CALLBACK_STATUS_READ_COMPLETE
  bool resolved = false;
  bool connected = false;
  // What WinHTTP reads from or writes to until the request is closed.
  std::string sent;
  std::vector<char> buffer;
};
using Shared = std::shared_ptr<Progress>;

// Runs on WinHTTP's threads. Statuses not listed leave without notifying, so the waiting thread
// wakes only when the state changed.
void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  // Only the request handle carries a context.
  if (!context) return;
  // The heap-held share made in run_winhttp; it keeps the Progress alive for every callback up to
  // the closing one, even after run_winhttp returned.
  auto* holder = reinterpret_cast<Shared*>(context);
  // The last call for this handle: its share of the progress goes.
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete holder;
    return;
  }
  Progress& progress = **holder;
  {
    const std::lock_guard lock(progress.mutex);
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_NAME_RESOLVED:
        progress.resolved = true;
        break;
      case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
        progress.connected = true;
        break;
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        progress.completed = status;
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        progress.completed = status;
        progress.read = length;
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        progress.completed = status;
        progress.error = static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError;
        break;
      default:
        return;
    }
  }
  progress.changed.notify_all();
}

enum class Waited { Done, TimedOut, Cancelled };

// Until the step under way completes, the deadline passes or the work is stopped.
Waited wait_step(Progress& progress, Clock::time_point deadline) {
  // Completion is checked before the stop, so a step that ended as a stop came counts as done; no
  // callback signals a stop, so each wait lasts at most CANCEL_POLL and cancel_requested is asked
  // again.
  std::unique_lock lock(progress.mutex);
  for (;;) {
    if (progress.completed != 0) return Waited::Done;
    if (cancel_requested()) return Waited::Cancelled;
    const auto now = Clock::now();
    if (now >= deadline) return Waited::TimedOut;
    progress.changed.wait_for(lock, std::min<Clock::duration>(CANCEL_POLL, deadline - now));
  }
}

// The request handle, closed when the exchange ends. Closing ends the step
// under way; the callbacks that may still come own their share of the progress.
class Request {
 public:
  Request(Internet handle, Shared progress)
      : handle_(std::move(handle)), progress_(std::move(progress)) {}

  HINTERNET get() const { return handle_.get(); }
  Progress& progress() const { return *progress_; }
  void close() { handle_.reset(); }

 private:
  Internet handle_;
  Shared progress_;
};

// The extra request headers, CRLF after each line; Content-Type is added only when a JSON body is
// sent.
std::wstring header_block(const WinHttpCall& call) {
  std::string block;
  if (call.json_body) block += "Content-Type: application/json\r\n";
  for (const auto& line : call.header_lines) block += line + "\r\n";
  return widen(block);
}

// The first query, with no buffer, is expected to fail with ERROR_INSUFFICIENT_BUFFER and give the
// size in bytes; anything else gives an empty string.
std::wstring query_text(HINTERNET request, DWORD what) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring text(size / sizeof(wchar_t), L'\0');
  if (!::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX))
    return {};
  text.resize(size / sizeof(wchar_t));
  return text;
}

// The final answer's headers, past its status line.
std::vector<std::pair<std::string, std::string>> headers_of(HINTERNET request) {
  std::vector<std::pair<std::string, std::string>> headers;
  const std::string raw = narrow(query_text(request, WINHTTP_QUERY_RAW_HEADERS_CRLF));
  // Skips the status line; each pass takes the text between two CRLFs, and the closing blank line,
  // having no colon, adds nothing. HTTP/1.1 200 OK\r\nA: b\r\n\r\n (25 chars) has passes at 17 and
  // 23 and gives only ("A", "b").
  std::size_t start = raw.find("\r\n");
  while (start != std::string::npos && start + 2 < raw.size()) {
    start += 2;
    const std::size_t end = std::min(raw.find("\r\n", start), raw.size());
    const std::string_view line(raw.data() + start, end - start);
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    start = end;
  }
  return headers;
}

}  // namespace

// The fail helper sets step, kind and message on outcome itself and returns a copy; run_step calls
// it only for those effects.
WinHttpOutcome run_winhttp(const WinHttpCall& call, const BodySink& sink) {
  WinHttpOutcome outcome;
  HttpExchange& exchange = outcome.exchange;
  const auto fail = [&](WinHttpStep step, DWORD code) {
    outcome.failed_in = step;
    exchange.failure = failure_of(code);
    exchange.error = error_text(code);
    return outcome;
  };
  // A stop already requested costs no connection; failed_in keeps its default.
  if (cancel_requested()) {
    exchange.failure = HttpFailure::Cancelled;
    return outcome;
  }
  // A total of zero or less sets no deadline, so only completion or a stop ends a wait.
  const Clock::time_point deadline =
      call.total.count() > 0 ? Clock::now() + call.total : Clock::time_point::max();

  // A proxy between us and ourselves could only read what we send; anywhere
  // else the system's proxy settings apply.
  const std::wstring agent = widen(call.user_agent);
  Internet session(::WinHttpOpen(agent.empty() ? nullptr : agent.c_str(),
                                 is_loopback_url(call.url) ? WINHTTP_ACCESS_TYPE_NO_PROXY
                                                           : WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                 WINHTTP_FLAG_ASYNC));
  // The request made from this session inherits the callback, closing notification included.
  if (!session ||
      ::WinHttpSetStatusCallback(session.get(), on_status, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    const DWORD code = ::GetLastError();
    outcome.failed_in = WinHttpStep::Open;
    exchange.failure = HttpFailure::Setup;
    exchange.error = fmt::format("创建 HTTP 客户端失败：{}", error_text(code));
    return outcome;
  }

  // The address in its parts; WinHTTP speaks http and https only.
  const std::wstring url = widen(call.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  // Lengths of -1 make WinHttpCrackUrl return pointers into url with their lengths instead of
  // copies; the parts are copied into strings right away.
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
    return fail(WinHttpStep::Request, ::GetLastError());
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  // With https_only, a plain http address is refused before any connection, reported as an
  // unrecognized scheme.
  if (call.https_only && !secure)
    return fail(WinHttpStep::Request, ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (path.empty()) path = L"/";
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);

  Internet connection(::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return fail(WinHttpStep::Request, ::GetLastError());
  Internet handle(::WinHttpOpenRequest(
      connection.get(), call.json_body ? L"POST" : L"GET", path.c_str(), nullptr,
      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
  if (!handle) return fail(WinHttpStep::Request, ::GetLastError());

  // The callbacks hold a share of the progress until the handle's last one.
  auto progress = std::make_shared<Progress>();
  // The callbacks' share, given as the context; if setting it fails no callback ever gets it, so
  // it is freed here.
  auto* holder = new Shared(progress);
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(holder);
  if (!::WinHttpSetOption(handle.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context))) {
    const DWORD code = ::GetLastError();
    delete holder;
    return fail(WinHttpStep::Request, code);
  }
  Request request(std::move(handle), progress);
  Progress& state = request.progress();

  // A step's own positive limit, else the total's count capped at INT_MAX, else 0; connect_ms 0
  // with a total counting 30000 gives 30000.
  const auto limit = [&](int ms) {
    if (ms > 0) return ms;
    // The whole exchange's limit stands in for a step without one of its own.
    return call.total.count() > 0
               ? static_cast<int>(std::min<long long>(call.total.count(), INT_MAX))
               : 0;
  };
  ::WinHttpSetTimeouts(request.get(), limit(call.resolve_ms), limit(call.connect_ms),
                       limit(call.send_ms), limit(call.receive_ms));
  // One connection per exchange, closed with it, as the Linux client does.
  DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_KEEP_ALIVE;
  // A positive max_redirects caps automatic redirects; zero or less turns them off, so a 3xx
  // answer reaches the caller as it is.
  if (call.max_redirects > 0) {
    DWORD most = static_cast<DWORD>(call.max_redirects);
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &most,
                       sizeof(most));
  } else {
    features |= WINHTTP_DISABLE_REDIRECTS;
  }
  ::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features));

  // One step at a time: started, then waited for; a stop or the deadline
  // closes the request, which ends the step.
  const auto run_step = [&](WinHttpStep step, auto&& start) -> bool {
    {
      // Cleared before starting, so a status left by the previous step is not taken for this
      // one's.
      const std::lock_guard lock(state.mutex);
      state.completed = 0;
    }
    // A start refused at once fails with the last error; the request is closed by the caller's
    // return.
    if (!start()) {
      const DWORD code = ::GetLastError();
      fail(step, code);
      return false;
    }
    const Waited waited = wait_step(state, deadline);
    // A request error also completes a step, so Done alone is not success.
    if (waited == Waited::Done && state.completed != WINHTTP_CALLBACK_STATUS_REQUEST_ERROR)
      return true;
    outcome.failed_in = step;
    if (waited == Waited::Cancelled) {
      exchange.failure = HttpFailure::Cancelled;
    } else if (waited == Waited::TimedOut) {
      exchange.failure = HttpFailure::TimedOut;
      exchange.error = error_text(ERROR_WINHTTP_TIMEOUT);
    } else {
      // The code the callback took from the request error is mapped like a direct failure.
      fail(step, state.error);
    }
    request.close();
    return false;
  };
  // Runs even after a failed send, so the outcome shows how far the exchange got.
  const auto sending_progress = [&] {
    const std::lock_guard lock(state.mutex);
    outcome.resolved = state.resolved;
    outcome.connected = state.connected;
  };

  const std::wstring headers = header_block(call);
  // Kept in the Progress, not in call, so the body stays valid for WinHTTP even after a stop
  // returns early.
  if (call.json_body) state.sent = *call.json_body;
  const DWORD sent_size = static_cast<DWORD>(state.sent.size());
  const bool sent = run_step(WinHttpStep::Send, [&] {
    // Headers length -1 means null-terminated; the total length equals this body, so nothing is
    // written later.
    return ::WinHttpSendRequest(
        request.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
        headers.empty() ? 0 : static_cast<DWORD>(-1),
        sent_size ? state.sent.data() : WINHTTP_NO_REQUEST_DATA, sent_size, sent_size, context);
  });
  sending_progress();
  if (!sent) return outcome;
  if (!run_step(WinHttpStep::Receive,
                [&] { return ::WinHttpReceiveResponse(request.get(), nullptr); }))
    return outcome;

  DWORD status = 0;
  DWORD size = sizeof(status);
  ::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  exchange.status = static_cast<long>(status);
  exchange.headers = headers_of(request.get());
  // Set only once headers arrived, so a later read failure still shows that the server answered.
  exchange.answered = true;

  // Sized once and kept in the Progress, where a read still running after a stop can fill it.
  state.buffer.resize(READ_SIZE);
  for (;;) {
    if (!run_step(WinHttpStep::Read, [&] {
          return ::WinHttpReadData(request.get(), state.buffer.data(), READ_SIZE, nullptr);
        }))
      return outcome;
    if (state.read == 0) break;
    bool more = false;
    try {
      // The sink gets the status with each chunk and returns whether to keep reading; a throw
      // counts as false.
      more = sink(exchange.status, std::string_view(state.buffer.data(), state.read));
    } catch (...) {
      // Nothing may unwind past the open request; it ends like a refusal.
    }
    if (!more) {
      // The receiver has what it wants: the rest is not read.
      outcome.failed_in = WinHttpStep::Read;
      exchange.failure = HttpFailure::Other;
      exchange.error = error_text(ERROR_WINHTTP_OPERATION_CANCELLED);
      return outcome;
    }
  }
  return outcome;
}

}  // namespace lumbra::platform::win
