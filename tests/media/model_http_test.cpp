// What both model clients share on the wire: no proxy between them and this
// machine, and a bound on everything they read.

#include "media/http_call.h"
#include "media/ollama.h"
#include "media/openai.h"

#include "tests/support/fake_ollama.h"
#include "tests/support/fake_openai.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"

#include "contract/json.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lumbra {
namespace {

using test::EnvVar;
using test::FakeOllama;
using test::FakeOpenAi;
using test::FakeReply;
using test::OpenAiReply;

// A proxy on loopback that answers every request with 502 and remembers what
// it was asked for.
class RecordingProxy {
 public:
  RecordingProxy() {
    const auto answer = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        targets_.push_back(req.target);
      }
      res.status = 502;
      res.set_content("proxy", "text/plain");
    };
    server_.routes().Get(".*", answer);
    server_.routes().Post(".*", answer);
    server_.start("recording proxy");
  }
  std::string url() const { return server_.url(); }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  test::LoopbackServer server_;  // last: stopped before what its handlers use
};

TEST(ModelHttp, RequestsToThisMachineNeverGoThroughAProxy) {
  test::NoProxies direct;
  RecordingProxy proxy;
  // Where the service listens, and how its address is written.
  const struct {
    const char* bind;
    const char* host;
  } places[] = {{"127.0.0.1", "127.0.0.1"},
                {"127.0.0.2", "127.0.0.2"},
                {"127.0.0.1", "localhost"},
                {"127.0.0.1", "127.1"},
                {"::1", "[::1]"}};
  for (const char* variable : {"http_proxy", "ALL_PROXY", "all_proxy"}) {
    EnvVar via(variable, proxy.url());
    for (const auto& place : places) {
      SCOPED_TRACE(std::string(variable) + " " + place.host);
      std::unique_ptr<FakeOpenAi> service;
      try {
        service = std::make_unique<FakeOpenAi>(std::vector<std::string>{"m"}, place.bind);
      } catch (const std::exception& e) {
        if (std::string(place.bind) == "::1") continue;  // no IPv6 on this machine
        throw;
      }
      service->require_key("sk-local");
      const std::string base =
          "http://" + std::string(place.host) + ":" + std::to_string(service->port()) + "/v1";
      const auto listed = list_openai_models(base, "sk-local");
      EXPECT_TRUE(listed) << listed.error();
      const auto reply = chat_generate({base, "m", "sk-local", 60}, "p", {"a"});
      EXPECT_TRUE(reply) << reply.error();
      ASSERT_EQ(service->requests().size(), 2u);
      EXPECT_EQ(service->requests()[1].authorization, "Bearer sk-local");
    }
    // Ollama's client keeps to the same rule.
    FakeOllama ollama;
    const std::string endpoint = "http://localhost:" + std::to_string(ollama.port());
    const auto models = list_models(endpoint);
    EXPECT_TRUE(models) << models.error();
    EXPECT_TRUE(generate({endpoint, "qwen2.5vl:7b", 60}, "p", {"a"}));
    EXPECT_TRUE(proxy.targets().empty()) << proxy.targets().front();
  }

  // Anywhere else the proxy does apply: the requests above passed it by choice.
  // 0.0.0.0 is outside the rule; the proxy answers for it, so nothing leaves.
  EnvVar via("http_proxy", proxy.url());
  const auto listed = list_openai_models("http://0.0.0.0:9/v1", "");
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().starts_with("/models 返回 502 Bad Gateway")) << listed.error();
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"http://0.0.0.0:9/v1/models"});
}

// Answers every request with `status` and a body without end: `opening`, then
// `filler` again and again until the client hangs up. Counts what it sent.
class EndlessAnswer {
 public:
  EndlessAnswer(int status, std::string opening, std::string filler) {
    const auto answer = [=, this](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_chunked_content_provider(
          "application/json", [=, this](std::size_t offset, httplib::DataSink& sink) {
            // (An empty piece would end a chunked body.)
            const std::string& piece = offset == 0 && !opening.empty() ? opening : filler;
            if (!sink.write(piece.data(), piece.size())) return false;
            sent_ += piece.size();
            return true;
          });
    };
    server_.routes().Get(".*", answer);
    server_.routes().Post(".*", answer);
    server_.start("endless answer");
  }
  std::string url() const { return server_.url(); }
  std::size_t sent() const { return sent_; }

 private:
  std::atomic<std::size_t> sent_{0};
  test::LoopbackServer server_;  // last: stopped before what its handlers use
};

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The call's text: its failure, or what it answered.
using Call = std::function<std::string(const std::string& url)>;

std::string outcome(const Expected<std::string>& result) {
  return result ? "answered: " + result.value() : result.error();
}

template <typename T>
std::string outcome(const Expected<std::vector<T>>& result) {
  return result ? "answered a list" : result.error();
}

TEST(ModelHttp, RepliesListsAndErrorsAreReadUpToABound) {
  test::NoProxies direct;
  const std::string filler = repeat("长", 20000);  // 60,000 bytes a piece
  const std::string cut = repeat("长", 300);
  const Call tags = [](const std::string& url) { return outcome(list_models(url)); };
  const Call generate_call = [](const std::string& url) {
    return outcome(generate({url, "m", 60}, "p", {"a"}));
  };
  const Call models = [](const std::string& url) { return outcome(list_openai_models(url, "")); };
  const Call chat = [](const std::string& url) {
    return outcome(chat_generate({url, "m", "", 60}, "p", {"a"}));
  };
  const struct {
    const char* label;
    Call call;
    int status;
    std::string opening;
    std::string expected;
  } cases[] = {
      {"model list", tags, 200, R"({"models":[")", "/api/tags 响应过大（超过 8 MiB），已停止读取"},
      {"reply", generate_call, 200, R"({"response":")",
       "/api/generate 响应过大（超过 8 MiB），已停止读取"},
      {"model list", models, 200, R"({"data":[")", "/models 响应过大（超过 8 MiB），已停止读取"},
      {"reply", chat, 200, R"({"choices":[")",
       "/chat/completions 响应过大（超过 8 MiB），已停止读取"},
      // A failure: only its start is read, and only some of that is shown.
      {"failed list", tags, 500, "", "/api/tags 返回 500 Internal Server Error"},
      {"failed reply", generate_call, 500, "", "Ollama 返回错误 500：" + cut},
      {"failed list", models, 503, "", "/models 返回 503 Service Unavailable：" + cut},
      {"failed reply", chat, 500, "", "接口返回错误 500 Internal Server Error：" + cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EndlessAnswer service(c.status, c.opening, filler);
    EXPECT_EQ(c.call(service.url()), c.expected);
    // Besides the bound, only what the socket buffers hold was sent: far below
    // what a second of reading without end takes in.
    const std::size_t bound = c.status == 200 ? http::REPLY_LIMIT : http::ERROR_BODY_LIMIT;
    EXPECT_LT(service.sent(), bound + (32u << 20)) << c.label;
  }
}

TEST(ModelHttp, TheBoundIsInclusive) {
  test::NoProxies direct;
  FakeOllama fake;
  const std::string list = R"({"models":[{"name":"qwen2.5vl:7b"}]})";
  fake.push_tags(FakeReply::raw(200, list + std::string(http::REPLY_LIMIT - list.size(), ' ')));
  const auto at_bound = list_models(fake.endpoint());
  ASSERT_TRUE(at_bound) << at_bound.error();
  EXPECT_EQ(at_bound.value().at(0).name, "qwen2.5vl:7b");
  fake.push_tags(FakeReply::raw(200, list + std::string(http::REPLY_LIMIT - list.size() + 1, ' ')));
  EXPECT_EQ(outcome(list_models(fake.endpoint())), "/api/tags 响应过大（超过 8 MiB），已停止读取");
}

TEST(ModelHttp, ErrorTextsAreCutToAReadableLength) {
  test::NoProxies direct;
  // Whole within the bound on a failed answer, so the message itself is cut.
  const std::string long_text = repeat("错", 10'000);
  const std::string cut = repeat("错", 300);
  const std::string wrapped = Json{{"error", long_text}}.dump();

  FakeOllama ollama;
  for (int status : {200, 500}) {
    ollama.push_generate(FakeReply::raw(status, wrapped));
    EXPECT_EQ(outcome(generate({ollama.endpoint(), "qwen2.5vl:7b", 60}, "p", {"a"})), cut)
        << status;
  }

  FakeOpenAi openai({"m"});
  openai.push_chat(OpenAiReply::error(500, long_text));
  EXPECT_EQ(outcome(chat_generate({openai.base_url(), "m", "", 60}, "p", {"a"})),
            "接口返回错误 500 Internal Server Error：" + cut);
  openai.push_chat(OpenAiReply::error(404, long_text));
  EXPECT_EQ(outcome(chat_generate({openai.base_url(), "m", "", 60}, "p", {"a"})),
            "接口找不到模型「m」（404 Not Found）—— 在「设置」里换一个它有的模型。" + cut);
}

}  // namespace
}  // namespace lumbra
