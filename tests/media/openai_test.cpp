#include "media/openai.h"

#include "contract/base64.h"
#include "contract/prompt.h"
#include "platform/cancel.h"
#include "tests/support/barriers.h"
#include "tests/support/fake_openai.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace lumbra {
namespace {

using test::FakeOpenAi;
using test::OpenAiReply;
using namespace std::chrono_literals;

OpenAiConfig config_for(const FakeOpenAi& fake, std::string key = "") {
  return {fake.base_url() + "/", "qwen-vl-max", std::move(key), 5};
}

TEST(OpenAiChat, OneUserMessageWithThePromptAndEachPictureAsADataAddress) {
  FakeOpenAi fake;
  fake.require_key("sk-test");
  fake.push_chat(OpenAiReply::answer("```json\n{\"content\":\"古镇石桥\",\"location\":\"上里\"}\n```"));
  const auto reply = chat_generate(config_for(fake, "sk-test"), "提示词", {"\xFF\xD8one", "two"});
  ASSERT_TRUE(reply) << reply.error();
  // The reply goes through the same parsing as Ollama's, code fence and all.
  const ModelReply parsed = parse_model_reply(reply.value());
  EXPECT_EQ(parsed.content, "古镇石桥");
  EXPECT_EQ(parsed.location, "上里");

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].authorization, "Bearer sk-test");
  const Json& body = requests[0].body;
  EXPECT_EQ(body["model"], "qwen-vl-max");
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  const Json& parts = body["messages"][0]["content"];
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], (Json{{"type", "text"}, {"text", "提示词"}}));
  EXPECT_EQ(parts[1]["image_url"]["url"], "data:image/jpeg;base64," + base64_encode("\xFF\xD8one"));
  EXPECT_EQ(parts[2]["image_url"]["url"], "data:image/jpeg;base64," + base64_encode("two"));
  EXPECT_EQ(body["response_format"]["type"], "json_schema");
  EXPECT_EQ(body["response_format"]["json_schema"]["schema"], Json::parse(REPLY_SCHEMA));
  // No sampling options the Ollama path does not send.
  for (const char* key : {"temperature", "top_p", "max_tokens", "seed"})
    EXPECT_FALSE(body.contains(key)) << key;
}

TEST(OpenAiChat, ARefusedFormatIsAskedAgainPlainerAndRemembered) {
  FakeOpenAi fake;
  fake.refuse_formats({"json_schema", "json_object"});
  ASSERT_TRUE(chat_generate(config_for(fake), "p", {"a"}));
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body["response_format"]["type"], "json_schema");
  EXPECT_EQ(requests[1].body["response_format"]["type"], "json_object");
  EXPECT_FALSE(requests[2].body.contains("response_format"));
  // The next file asks the way that worked, at once.
  ASSERT_TRUE(chat_generate(config_for(fake), "p", {"b"}));
  requests = fake.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_FALSE(requests[3].body.contains("response_format"));
}

TEST(OpenAiChat, FailuresInTheUsersWords) {
  FakeOpenAi fake;
  fake.require_key("sk-right");
  const auto wrong_key = chat_generate(config_for(fake, "sk-wrong"), "p", {"a"});
  ASSERT_FALSE(wrong_key);
  EXPECT_TRUE(wrong_key.error().starts_with("接口拒绝了密钥（401 Unauthorized）：密钥不对或没填"))
      << wrong_key.error();
  // No key at all reads differently: the fix is to fill one in, not to correct it.
  const auto no_key = chat_generate(config_for(fake), "p", {"a"});
  ASSERT_FALSE(no_key);
  EXPECT_TRUE(no_key.error().starts_with("接口要密钥（401 Unauthorized）：还没填")) << no_key.error();

  fake.require_key("");
  OpenAiConfig other = config_for(fake);
  other.model = "gpt-nothing";
  const auto missing = chat_generate(other, "p", {"a"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("接口找不到模型「gpt-nothing」（404 Not Found）"))
      << missing.error();

  fake.push_chat(OpenAiReply::error(500, "The server had an error while processing your request."));
  const auto broken = chat_generate(config_for(fake), "p", {"a"});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(),
            "接口返回错误 500 Internal Server Error：The server had an error while processing your "
            "request.");

  fake.push_chat(OpenAiReply{200, R"({"choices":[]})", std::nullopt, {}, 0ms});
  const auto empty = chat_generate(config_for(fake), "p", {"a"});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("响应里没有 choices[0].message.content")) << empty.error();

  OpenAiReply never = OpenAiReply::answer("x");
  never.hold = true;
  fake.push_chat(never);
  OpenAiConfig impatient = config_for(fake);
  impatient.timeout_secs = 1;
  const auto silent = chat_generate(impatient, "p", {"a"});
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().starts_with("请求超时（1 秒）")) << silent.error();

  fake.stop();
  const auto gone = chat_generate(config_for(fake), "p", {"a"});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().starts_with("无法连接 OpenAI 兼容接口（" + fake.base_url() + "）："))
      << gone.error();
}

TEST(OpenAiChat, TooManyRequestsWaitsAsToldThenGivesUp) {
  FakeOpenAi fake;
  OpenAiReply busy = OpenAiReply::error(429, "Rate limit reached");
  busy.headers = {{"Retry-After", "0"}};
  fake.push_chat(busy);
  ASSERT_TRUE(chat_generate(config_for(fake), "p", {"a"}));
  EXPECT_EQ(fake.requests().size(), 2u);

  for (int i = 0; i < 4; ++i) fake.push_chat(busy);
  const auto refused = chat_generate(config_for(fake), "p", {"a"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "接口一直说请求太多（429），等了 3 次仍不行：Rate limit reached");
  EXPECT_EQ(fake.requests().size(), 6u);

  // Told to wait half a minute: nothing more is sent meanwhile, and a stop ends
  // the wait at once. The stop comes once the answer is read and its connection
  // closed, so it finds the client waiting.
  busy.headers = {{"Retry-After", "30"}};
  fake.push_chat(busy);
  const auto flag = std::make_shared<platform::CancelFlag>();
  std::thread stopper([&] {
    EXPECT_TRUE(test::eventually(
        [&] { return fake.requests().size() == 7 && test::connections_to(fake.port()) == 0; }));
    flag->raise();
  });
  platform::CancelScope scope(flag);
  const auto stopped = chat_generate(config_for(fake), "p", {"a"});
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), platform::CANCELLED_TEXT);
  EXPECT_EQ(fake.requests().size(), 7u);
}

TEST(OpenAiChat, AKeyNeverTravelsInClear) {
  test::NoProxies direct;
  struct Case {
    const char* base;
    const char* key;
    bool refused;
  } cases[] = {{"https://api.example.com/v1", "sk", false},
               {"HTTPS://api.example.com/v1", "sk", false},
               {"http://127.0.0.1:8000/v1", "sk", false},
               {"http://127.0.0.2:8000/v1", "sk", false},
               {"http://localhost:1234/v1", "sk", false},
               {"http://LocalHost:1234/v1", "sk", false},
               {"http://[::1]:8000/v1", "sk", false},
               {"http://[::ffff:127.0.0.1]:8000/v1", "sk", false},
               // Other spellings of 127.0.0.1 that libcurl connects to.
               {"http://127.1:8000/v1", "sk", false},
               {"http://2130706433:8000/v1", "sk", false},
               {"http://192.168.1.20:8000/v1", "", false},
               {"http://192.168.1.20:8000/v1", "sk", true},
               {"http://0.0.0.0:8000/v1", "sk", true},
               {"http://[::]:8000/v1", "sk", true},
               {"http://127.0.0.1.evil.example/v1", "sk", true},
               {"http://user@127.0.0.1:80@evil.example/v1", "sk", true},
               {"http://127.0.0.1:80#@evil.example/v1", "sk", false},
               {"127.0.0.1:8000/v1", "sk", true},
               {"ftp://127.0.0.1/v1", "sk", true}};
  for (const auto& c : cases) {
    const auto refused = refuse_key_in_clear(c.base, c.key);
    EXPECT_EQ(refused.has_value(), c.refused) << c.base;
  }

  // The refusal comes before any connection. 0.0.0.0 is no address of this
  // machine by the rule, yet Linux delivers a connection to it here: a request
  // that went out all the same would reach the fake service, never another machine.
  FakeOpenAi fake;
  const std::string elsewhere = "http://0.0.0.0:" + std::to_string(fake.port()) + "/v1";
  ASSERT_TRUE(list_openai_models(elsewhere, "")) << "without a key the request gets there";
  ASSERT_EQ(fake.requests().size(), 1u);
  const std::string refusal = "接口地址（" + elsewhere + "）不是 https";
  const auto listed = list_openai_models(elsewhere, "sk");
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().starts_with(refusal)) << listed.error();
  const auto out = chat_generate({elsewhere, "qwen-vl-max", "sk", 5}, "p", {"a"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with(refusal)) << out.error();
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST(OpenAiModels, TheIdsInTheServicesOrder) {
  FakeOpenAi fake({"b-model", "a-model"});
  const auto ids = list_openai_models(fake.base_url(), "");
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(ids.value(), (std::vector<std::string>{"b-model", "a-model"}));
  fake.require_key("sk-right");
  const auto refused = list_openai_models(fake.base_url(), "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("接口要密钥（401 Unauthorized）")) << refused.error();
  const auto wrong = list_openai_models(fake.base_url(), "sk-wrong");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("接口拒绝了密钥（401 Unauthorized）")) << wrong.error();
  EXPECT_TRUE(list_openai_models(fake.base_url(), "sk-right"));
}

}  // namespace
}  // namespace lumbra
