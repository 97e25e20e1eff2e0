// The WinHTTP client against a real server on this machine, speaking what the
// model services answer.
#include <httplib.h>

#include "platform/cancel.h"
#include "platform/http.h"
#include "platform/https_get.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace lumbra::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The body the tags handlers serve, compared byte for byte with what the client reads.
const char* const TAGS = R"({"models":[{"name":"llava:7b","size":4700000000}]})";

// A service on a free loopback port, with a gate that held replies wait on
// until the test ends.
class Service {
 public:
  Service() {
    // Four worker threads, so a handler blocked in hold still leaves threads free to take other
    // connections.
    server.new_task_queue = [] { return new httplib::ThreadPool(4); };
  }
  ~Service() { stop(); }

  void start() {
    // Binding before listening makes the port known up front. A failed bind gives a non-positive
    // port, and the assertion then ends only start, not the calling test.
    port_ = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // listen_after_bind blocks, so it runs on its own thread. start then polls is_running so that
    // no request is sent before the server accepts.
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  void stop() {
    // Released first: a handler waiting in hold would otherwise keep server.stop and join waiting
    // for up to a minute.
    release();
    // The destructor calls stop again after an explicit stop, and a Service that never started has
    // no thread; in both cases stop returns here.
    if (!thread_.joinable()) return;
    server.stop();
    thread_.join();
  }
  std::string url(const char* path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

  // Held replies go on (or give up) once this is called.
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    gate_.notify_all();
  }
  // True when released within `limit`.
  bool hold(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups, and it makes a hold that begins after release return
    // true at once.
    return gate_.wait_for(lock, limit, [this] { return released_; });
  }

  httplib::Server server;

 private:
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable gate_;
  bool released_ = false;
};

// What exchange hands back: the call's own result plus the body the sink collected.
struct Read {
  HttpExchange exchange;
  std::string body;
};

// The whole body, or its first `limit` bytes and a stop.
Read exchange(const HttpRequest& request, std::size_t limit = std::size_t{8} << 20) {
  // The default limit, 8 << 20, is 8388608 bytes, far above any body served here, so those reads
  // run to the end.
  Read read;
  // Each chunk is cut to the room left, so the body never exceeds limit and limit minus size never
  // wraps. Returning false asks http_exchange to stop. With limit 100000 and 99000 bytes held, a
  // 4096-byte chunk adds 1000 bytes and the sink answers false.
  read.exchange = http_exchange(request, [&](long, std::string_view chunk) {
    read.body.append(chunk.substr(0, limit - read.body.size()));
    return read.body.size() < limit;
  });
  return read;
}

// One server with three routes: a plain GET, a POST whose request bytes and headers are captured,
// and a POST that answers 404.
TEST(WinHttp, AnswersAsTheServiceGaveThem) {
  Service service;
  std::string seen_type;
  std::string seen_body;
  std::string seen_auth;
  std::string seen_agent;
  service.server.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
    // A custom header, read back below to check that lookup ignores case.
    res.set_header("X-Request-Id", "r-17");
    res.set_content(TAGS, "application/json");
  });
  service.server.Post("/api/generate", [&](const httplib::Request& req, httplib::Response& res) {
    seen_type = req.get_header_value("Content-Type");
    seen_body = req.body;
    seen_agent = req.get_header_value("User-Agent");
    res.set_content(R"({"model":"llava:7b","response":"{\"phrase\":\"海边日落\"}","done":true})",
                    "application/json");
  });
  service.server.Post(
      "/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
        seen_auth = req.get_header_value("Authorization");
        // An error status with a JSON body, expected below to arrive as an answer rather than as a
        // failure.
        res.status = 404;
        res.set_content(R"({"error":{"message":"model 'gpt-x' not found"}})", "application/json");
      });
  service.start();

  const auto tags = exchange({.url = service.url("/api/tags"), .timeout_secs = 15});
  EXPECT_EQ(tags.exchange.failure, HttpFailure::None) << tags.exchange.error;
  EXPECT_TRUE(tags.exchange.answered);
  EXPECT_EQ(tags.exchange.status, 200);
  EXPECT_EQ(tags.body, TAGS);
  // Set as X-Request-Id and found as x-request-id, so header lookup is case-insensitive. An absent
  // name gives nullopt, not an empty string.
  EXPECT_EQ(tags.exchange.header("x-request-id"), "r-17");
  EXPECT_EQ(tags.exchange.header("Content-Type"), "application/json");
  EXPECT_EQ(tags.exchange.header("X-Absent"), std::nullopt);

  // The request body arrives byte for byte, Chinese text and all.
  const std::string prompt =
      R"({"model":"llava:7b","prompt":"用中文描述这张照片：海边、日落 \u00e9","stream":false})";
  // The prompt mixes raw UTF-8 with a JSON escape. The server must see exactly these bytes, with
  // the JSON content type and the given user agent.
  const auto generated = exchange({.url = service.url("/api/generate"),
                                   .json_body = &prompt,
                                   .timeout_secs = 15,
                                   .user_agent = "Lumbra-test/1.0"});
  EXPECT_EQ(generated.exchange.failure, HttpFailure::None) << generated.exchange.error;
  EXPECT_EQ(generated.exchange.status, 200);
  EXPECT_NE(generated.body.find("海边日落"), std::string::npos) << generated.body;
  EXPECT_EQ(seen_body, prompt);
  EXPECT_EQ(seen_type, "application/json");
  EXPECT_EQ(seen_agent, "Lumbra-test/1.0");

  // An error status is an answer, its body read like any other.
  const std::string chat = R"({"model":"gpt-x","messages":[]})";
  // header_lines are sent as given; the Authorization value is checked on the server side.
  const auto refused = exchange({.url = service.url("/v1/chat/completions"),
                                 .json_body = &chat,
                                 .header_lines = {"Authorization: Bearer sk-local"},
                                 .timeout_secs = 15});
  EXPECT_EQ(refused.exchange.failure, HttpFailure::None) << refused.exchange.error;
  EXPECT_EQ(refused.exchange.status, 404);
  EXPECT_EQ(refused.body, R"({"error":{"message":"model 'gpt-x' not found"}})");
  EXPECT_EQ(seen_auth, "Bearer sk-local");
}

// The server offers 64 MiB in 4096-byte pieces. The client's sink stops after 100000 bytes, so the
// server's writes must start failing before it has sent everything.
TEST(WinHttp, SinkStopsTheTransfer) {
  Service service;
  std::atomic<bool> sent_all = false;
  service.server.Get("/api/tags", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](std::size_t, httplib::DataSink& sink) {
      const std::string filler(4096, ' ');
      // 64u << 20 is 67108864 bytes, or 16384 writes; a refused write ends the provider early.
      for (std::size_t total = 0; total < (64u << 20); total += filler.size())
        if (!sink.write(filler.data(), filler.size())) return false;
      sent_all = true;
      sink.done();
      return true;
    });
  });
  service.start();
  const auto cut = exchange({.url = service.url("/api/tags"), .timeout_secs = 15}, 100000);
  // A stop asked by the sink counts as Other with an error text. The status line had already
  // arrived, so answered stays true and the status is 200.
  EXPECT_EQ(cut.exchange.failure, HttpFailure::Other);
  EXPECT_FALSE(cut.exchange.error.empty());
  EXPECT_TRUE(cut.exchange.answered);
  EXPECT_EQ(cut.exchange.status, 200);
  // Exactly the limit is kept, with the last chunk trimmed.
  EXPECT_EQ(cut.body.size(), 100000u);
  // Stopping the server waits for its handler threads, so sent_all is read only once the provider
  // can no longer set it.
  service.stop();
  EXPECT_FALSE(sent_all) << "the whole stream was read";
}

// The handler waits up to a minute, far past the one-second limit, so only the client's timeout
// can end the exchange. The destructor releases the handler afterwards.
TEST(WinHttp, SilentServiceTimesOut) {
  Service service;
  service.server.Get("/api/tags", [&](const httplib::Request&, httplib::Response& res) {
    service.hold(1min);
    res.set_content(TAGS, "application/json");
  });
  service.start();
  const auto started = Clock::now();
  const auto got = exchange({.url = service.url("/api/tags"), .timeout_secs = 1});
  const auto took = Clock::now() - started;
  EXPECT_EQ(got.exchange.failure, HttpFailure::TimedOut);
  EXPECT_FALSE(got.exchange.answered);
  // The error carries the system's code in the form "(os error N)".
  EXPECT_NE(got.exchange.error.find("(os error 12002)"), std::string::npos) << got.exchange.error;
  // The bounds allow timer slack around the one-second limit while ruling out a wait for the
  // handler.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
}

TEST(WinHttp, CancelEndsTheExchangeAtOnce) {
  Service service;
  std::atomic<bool> asked = false;
  // A model still thinking: the request arrived, no answer yet.
  service.server.Post("/api/generate", [&](const httplib::Request&, httplib::Response& res) {
    asked = true;
    service.hold(1min);
    res.set_content(R"({"response":"{}","done":true})", "application/json");
  });
  // A download under way: the answer began, its body trickles.
  service.server.Get("/api/pull", [&](const httplib::Request&, httplib::Response& res) {
    // asked is set only after the first line is written, so the client has its answer and some
    // body when the stop comes.
    res.set_chunked_content_provider("application/x-ndjson", [&](std::size_t, auto& sink) {
      const std::string line = "{\"status\":\"pulling manifest\"}\n";
      if (!sink.write(line.data(), line.size())) return false;
      asked = true;
      // A line now and then, until the client goes away or the test ends.
      while (!service.hold(100ms))
        if (!sink.write(line.data(), line.size())) return false;
      // Once released, returning false ends the stream.
      return false;
    });
  });
  service.start();

  const std::string body = R"({"model":"llava:7b","prompt":"?"})";
  const struct {
    const char* name;
    HttpRequest request;
    // Whether the status line had arrived when the stop came.
    bool answered;
  } cases[] = {
      {"waiting for the answer",
       {.url = service.url("/api/generate"), .json_body = &body, .timeout_secs = 3600},
       false},
      {"reading the body", {.url = service.url("/api/pull"), .timeout_secs = 3600}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case so the stopper waits for this case's request.
    asked = false;
    // A fresh flag for each case, since the first case's flag stays raised.
    const auto flag = std::make_shared<CancelFlag>();
    Clock::time_point raised;
    // Raises the flag 300 ms after the server saw the request and records when, so the test can
    // measure how fast the exchange gives up.
    std::thread stopper([&] {
      while (!asked) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(300ms);
      raised = Clock::now();
      flag->raise();
    });
    HttpExchange got;
    Clock::time_point ended;
    {
      // The scope ties the flag to the exchange made inside it; ended is taken before the scope
      // closes.
      const CancelScope scope(flag);
      got = http_exchange(c.request, [](long, std::string_view) { return true; });
      ended = Clock::now();
    }
    // Joining before the checks orders the stopper's write of raised before it is read here.
    stopper.join();
    EXPECT_EQ(got.failure, HttpFailure::Cancelled);
    // Under a second from raise to return, against a timeout of an hour.
    EXPECT_LT(ended - raised, 1s);
    EXPECT_EQ(got.answered, c.answered);
    // A cancellation carries no error text.
    EXPECT_TRUE(got.error.empty()) << got.error;
  }
  // (Closing the request also closes its connection on Windows; Wine keeps
  // the socket open while a receive is pending, so that is not asked here.)
}

// Each URL fails before any answer, each with its own failure kind.
TEST(WinHttp, FailuresBeforeAnyAnswer) {
  int closed = 0;
  {
    // A server started and then destroyed leaves a port on which nothing listens, so a connection
    // to it is refused.
    Service gone;
    gone.start();
    closed = gone.port();
  }
  const struct {
    std::string url;
    HttpFailure failure;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed) + "/api/tags", HttpFailure::Connect},
      {"http://no-such-host.invalid/api/tags", HttpFailure::Resolve},
      {"ftp://127.0.0.1/api/tags", HttpFailure::Other},
  };
  // The .invalid domain is reserved and never resolves, and an ftp URL ends as Other.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = exchange({.url = c.url, .timeout_secs = 15});
    EXPECT_EQ(got.exchange.failure, c.failure) << got.exchange.error;
    EXPECT_FALSE(got.exchange.answered);
    // Only the leading digits of the code are checked, because each case gives a different code.
    EXPECT_NE(got.exchange.error.find("(os error 120"), std::string::npos) << got.exchange.error;
  }
  // A stop before the start sends nothing.
  const auto flag = std::make_shared<CancelFlag>();
  // The target is the closed port, so getting Cancelled rather than Connect is what shows the call
  // gave up before connecting.
  flag->raise();
  const CancelScope scope(flag);
  EXPECT_EQ(exchange({.url = cases[0].url, .timeout_secs = 15}).exchange.failure,
            HttpFailure::Cancelled);
}

TEST(WinHttp, KnowsThisMachineByEverySpelling) {
  const struct {
    const char* url;
    bool loopback;
    bool private_way;
  } cases[] = {
      {"http://127.0.0.1:11434", true, true},
      {"http://127.1:11434", true, true},
      {"http://LOCALHOST:11434/v1", true, true},
      {"http://[::1]:8080", true, true},
      {"http://[::ffff:127.0.0.2]/", true, true},
      {"HTTP://127.0.0.1", true, true},
      {"http://192.168.1.5:11434", false, false},
      {"http://example.com", false, false},
      {"https://example.com/v1", false, true},
      {"https://", false, false},
      {"not a url", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_loopback_url(c.url), c.loopback);
    EXPECT_EQ(travels_privately(c.url), c.private_way);
  }
}

// Each case stops https_get at a different stage: a refused connection, a non-https URL, a URL
// with no host, a TLS handshake against a plain server, and a CA file, which this client refuses.
TEST(WinHttpsGet, NamesTheStageItGaveUpIn) {
  Service plain;  // speaks no TLS
  plain.server.Get("/v", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("1.3.0", "text/plain");
  });
  // plain keeps running through the loop, so the TLS cases reach a live server that answers only
  // in plain HTTP.
  plain.start();
  int closed = 0;
  {
    Service gone;
    gone.start();
    closed = gone.port();
  }
  const std::string tls_to_plain = "https://127.0.0.1:" + std::to_string(plain.port()) + "/v";
  const struct {
    std::string url;
    std::optional<std::string> ca_file;
    HttpsStage stage;
  } cases[] = {
      {"https://127.0.0.1:" + std::to_string(closed) + "/v", std::nullopt, HttpsStage::Connect},
      {plain.url("/v"), std::nullopt, HttpsStage::OpenRequest},
      {"https://", std::nullopt, HttpsStage::OpenRequest},
      {tls_to_plain, std::nullopt, HttpsStage::Send},
      // WinHTTP trusts the system's store and nothing narrower.
      {tls_to_plain, "C:\\ca.pem", HttpsStage::CreateClient},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = https_get(c.url, {.ca_file = c.ca_file});
    EXPECT_EQ(got.failed, c.stage) << got.error;
    // No case gets a status, since none got an HTTP answer.
    EXPECT_EQ(got.status, 0);
    EXPECT_FALSE(got.error.empty());
  }
}

// Run by tests/windows/https_test.sh with a TLS server on this machine whose
// certificate nobody vouched for.
TEST(WinHttpTls, UntrustedCertificateIsRefused) {
  // The port comes from the environment; without it the test skips.
  const char* port = std::getenv("LUMBRA_UNTRUSTED_TLS_PORT");
  if (!port) GTEST_SKIP() << "needs the TLS server of tests/windows/https_test.sh";
  const std::string url = std::string("https://127.0.0.1:") + port + "/";
  const auto got = exchange({.url = url, .timeout_secs = 15});
  EXPECT_EQ(got.exchange.failure, HttpFailure::Tls) << got.exchange.error;
  EXPECT_FALSE(got.exchange.answered);

  // https_get reports the same refusal as a failure in the Send stage, of kind Tls.
  const auto checked = https_get(url, {});
  EXPECT_EQ(checked.failed, HttpsStage::Send) << checked.error;
  EXPECT_EQ(checked.failure, HttpFailure::Tls);
}

}  // namespace
}  // namespace lumbra::platform
