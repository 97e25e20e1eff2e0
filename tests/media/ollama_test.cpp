/*
 * Tests the Ollama client's endpoint trimming, context sizing, error-text extraction, model
 * listing over /api/tags, one-shot replies over /api/generate and streamed downloads over
 * /api/pull. Most tests start a FakeOllama on loopback, queue scripted answers with push_tags,
 * push_generate or push_pull, call the client, and then compare its value or error text with an
 * exact string. Some also check the requests the fake recorded. PlainPullAnswer serves fixed
 * answers the fake does not script, and PullRun gathers the progress events pull_model reports in
 * order. Because error texts are compared whole, these tests fix both the wording and the length
 * each text is cut to.
 */
#include "media/ollama.h"

#include "contract/base64.h"
#include "contract/prompt.h"
#include "tests/support/fake_ollama.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lumbra {
namespace {

using namespace std::chrono_literals;
using test::FakeOllama;
using test::FakeReply;
using test::PullScript;

// An endpoint where nothing listens any more.
std::string refused_endpoint() {
  // Starting and then stopping a fake gives a loopback port that was just bound and now has no
  // listener, so a connection is refused at once instead of hanging.
  FakeOllama fake;
  const std::string endpoint = fake.endpoint();
  fake.stop();
  return endpoint;
}

// Bodies built from a multi-byte piece show that a cut counts scalars, not bytes. For example,
// repeat("长", 300) is 300 scalars but 900 bytes.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// `depth` arrays, each the only member of the one around it.
std::string nested_arrays(std::size_t depth) {
  // nested_arrays(3) is "[[[]]]": valid JSON exactly `depth` array levels deep, and it closes
  // every level it opens.
  return std::string(depth, '[') + std::string(depth, ']');
}

// The tests below place this bound so that an object holding 127 nested arrays (128 levels) is
// read and one holding 128 arrays (129 levels) is not.
const char* const TOO_DEEP = "nested deeper than 128 levels";

// A one-route HTTP server on loopback answering every POST to /api/pull with
// one fixed plain answer, for failures the fake service does not script.
class PlainPullAnswer {
 public:
  // The handler captures status, body and content_type by value, so it holds its own copies once
  // the constructor has returned.
  PlainPullAnswer(int status, std::string body, std::string content_type) {
    server_.routes().Post("/api/pull", [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, content_type);
    });
    // The single /api/pull route is registered before start, so no request can reach the server
    // before the route is in place.
    server_.start("plain pull answer");
  }
  std::string endpoint() const { return server_.url(); }

 private:
  test::LoopbackServer server_;
};

// The tail of the timeout text, which follows the sentence that names the configured seconds.
const char* const TIMEOUT_TAIL = "首次加载视觉模型会比较慢，可调大超时或改用更小的模型。";
// Begins with a line feed, so a failed connection from generate reads as two lines, while the list
// text stays on one line.
const char* const START_HINT =
    "\n请确认已安装 Ollama 且正在运行（Linux 上用 systemctl start ollama 启动其系统服务，或运行 "
    "ollama serve）。";
// The text a blank model name gets from pull_model before any request is sent.
const char* const EMPTY_NAME = "模型名为空 —— 先在设置里填一个，或者点下面的已装模型选一个";
// The failure for a pull body that ends cleanly before any success line; a broken connection gets
// curl's description instead.
const char* const CUT_OFF = "读取下载流失败：下载流在完成前就结束了";

// ---------------------------------------------------------------------------

TEST(OllamaBasics, NormalizeEndpointTrimsWhiteSpaceAndEveryTrailingSlash) {
  // Trimming removes ASCII white space and also U+3000, then every trailing slash, so "//" goes as
  // a whole and " /// " becomes empty. A path such as /base keeps everything but its final slash.
  const std::pair<const char*, const char*> cases[] = {
      {"  http://127.0.0.1:11434//  ", "http://127.0.0.1:11434"},
      {"\t\u3000http://host:1/\n", "http://host:1"},
      {"http://host:1/base/", "http://host:1/base"},
      {"http://host:1", "http://host:1"},
      {" /// ", ""},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(normalize_endpoint(input), expected) << input;
}

TEST(OllamaBasics, NumCtxIsThePowerOfTwoCoveringThePictures) {
  // The table fixes the rule: 4096 for zero or one picture, 8192 for up to 4, 16384 for up to 10
  // and 32768 for anything more. SIZE_MAX still gets the cap.
  const std::pair<std::size_t, std::uint32_t> cases[] = {
      {0, 4096},  {1, 4096},   {2, 8192},   {4, 8192},     {5, 16384},
      {6, 16384}, {10, 16384}, {11, 32768}, {1000, 32768}, {SIZE_MAX, 32768},
  };
  for (const auto& [pictures, ctx] : cases) EXPECT_EQ(num_ctx_for(pictures), ctx) << pictures;
}

TEST(OllamaBasics, ExtractErrorTextUnwrapsNestedMessages) {
  // A JSON string inside "error" is parsed again and unwrapped. A non-string error, a non-object
  // body or an empty body comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"plain text failure", "plain text failure"},
      {R"({"error":"model is required"})", "model is required"},
      {R"({"error":{"message":"inner","type":"x"}})", "inner"},
      {R"({"message":"top"})", "top"},
      // Preference: error.message, then message, then error.
      {R"({"error":{"message":"a"},"message":"b"})", "a"},
      {R"({"error":"c","message":"b"})", "b"},
      // Ollama wrapping a JSON error inside its error string.
      {R"({"error":"{\"error\":{\"message\":\"CUDA out of memory\"}}"})", "CUDA out of memory"},
      {R"({"error":"{\"detail\":1}"})", R"({"detail":1})"},
      {R"({"error":5})", R"({"error":5})"},
      {R"(["error"])", R"(["error"])"},
      {"", ""},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(extract_error_text(body), expected) << body;
}

// ---------------------------------------------------------------------------

TEST(OllamaTags, ProxiesFromTheEnvironmentNeverStandBeforeLoopback) {
  // The proxy variables point at port 1 on loopback, where nothing listens, and no_proxy does not
  // name loopback. The listing can only succeed if the client goes straight to the fake.
  FakeOllama fake({"qwen2.5vl:7b"});
  test::EnvVar proxy("http_proxy", "http://127.0.0.1:1");
  test::EnvVar upper_proxy("HTTP_PROXY", "http://127.0.0.1:1");
  test::EnvVar no_proxy("no_proxy", "example.invalid");
  // Passing std::nullopt removes NO_PROXY for the scope, so no inherited value can exempt loopback
  // instead.
  test::EnvVar upper_no_proxy("NO_PROXY", std::nullopt);
  auto listed = list_models(fake.endpoint());
  ASSERT_TRUE(listed) << listed.error();
}

TEST(OllamaTags, ListsInstalledModelsInOrderFromAPaddedEndpoint) {
  FakeOllama fake({"qwen2.5vl:7b", "llava:13b", "minicpm-v:latest"});
  // Padding and a double trailing slash around the endpoint must still produce a request path of
  // exactly /api/tags, as checked below.
  auto listed = list_models("  " + fake.endpoint() + "//  ");
  ASSERT_TRUE(listed) << listed.error();
  const auto& models = listed.value();
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0].name, "qwen2.5vl:7b");
  EXPECT_EQ(models[1].name, "llava:13b");
  EXPECT_EQ(models[2].name, "minicpm-v:latest");
  // Only the first entry's optional size and modified_at are checked, and only for presence, since
  // the fake supplies their values.
  EXPECT_TRUE(models[0].size.has_value());
  EXPECT_TRUE(models[0].modified_at.has_value());

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/tags");  // no double slash after the port
}

TEST(OllamaTags, NotRunningGivesTheOneLineConnectionText) {
  const std::string endpoint = refused_endpoint();
  // The trailing slash is added on purpose: the expected prefix uses the endpoint without it, so
  // the message shows the normalized address.
  auto listed = list_models(endpoint + "/");
  ASSERT_FALSE(listed);
  const std::string& text = listed.error();
  const std::string prefix = "无法连接 Ollama（" + endpoint + "）：";
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  EXPECT_GT(text.size(), prefix.size());  // curl's description follows
  // No line feed in the text: listing has no start hint, unlike generate.
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(OllamaTags, BadAnswersGiveTheirTexts) {
  // prefix_only marks texts whose end is the JSON reader's own description. Those are checked by
  // their start and by being longer than it.
  struct Case {
    FakeReply reply;
    std::string expected;
    bool prefix_only = false;
  };
  const std::string parse = "无法解析 /api/tags 响应：";
  std::vector<Case> cases;
  // For /api/tags, a non-2xx status gives only the status and its reason phrase, never the body's
  // error text, as the 500 case with {"error":"boom"} shows.
  cases.push_back(
      {FakeReply::raw(404, "404 page not found", "text/plain"), "/api/tags 返回 404 Not Found"});
  cases.push_back(
      {FakeReply::raw(500, R"({"error":"boom"})"), "/api/tags 返回 500 Internal Server Error"});
  cases.push_back({FakeReply::raw(503, ""), "/api/tags 返回 503 Service Unavailable"});
  // 418 has no reason phrase after the number, unlike 404, 500 and 503.
  cases.push_back({FakeReply::raw(418, ""), "/api/tags 返回 418"});
  // A 200 answer that is not an object, has a models entry without a name, or has a non-array
  // models value fails with the parse prefix.
  cases.push_back({FakeReply::raw(200, "<html>"), parse, true});
  cases.push_back({FakeReply::raw(200, "[]"), parse, true});
  cases.push_back({FakeReply::raw(200, R"({"models":[{"size":1}]})"), parse, true});
  cases.push_back({FakeReply::raw(200, R"({"models":"x"})"), parse, true});
  // The column follows from the bound: `{"models":` takes columns 1 to 10, so the 128th '[' is at
  // column 138. That bracket is the 129th level, counting the object.
  cases.push_back({FakeReply::raw(200, R"({"models":)" + std::string(200'000, '[')),
                   parse + "parse error at line 1, column 138: " + TOO_DEEP});

  FakeOllama fake;
  // One fake serves every case, and one reply is pushed before each call.
  for (auto& c : cases) {
    fake.push_tags(c.reply);
    auto listed = list_models(fake.endpoint());
    ASSERT_FALSE(listed) << c.reply.body;
    const std::string& text = listed.error();
    if (c.prefix_only) {
      EXPECT_TRUE(text.starts_with(c.expected)) << text;
      EXPECT_GT(text.size(), c.expected.size()) << "no reader description: " << c.reply.body;
    } else {
      EXPECT_EQ(text, c.expected);
    }
  }
}

// A missing "models" key is read as an empty list, while "models":"x" is a parse failure.
TEST(OllamaTags, MissingModelsKeyIsAnEmptyList) {
  FakeOllama fake;
  fake.push_tags(FakeReply::raw(200, "{}"));
  auto listed = list_models(fake.endpoint());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed.value().empty());
}

// ---------------------------------------------------------------------------

OllamaConfig config_for(const FakeOllama& fake, std::string model = "qwen2.5vl:7b") {
  // Only endpoint and model are set; timeout_secs and the other fields keep their defaults.
  OllamaConfig config;
  config.endpoint = fake.endpoint();
  config.model = std::move(model);
  return config;
}

// An unexpected success is reported here and turned into an empty string, so the caller's exact
// comparison also fails and shows the mismatch.
std::string failure_of(const Expected<std::string>& result) {
  if (result.ok()) {
    ADD_FAILURE() << "expected a failure, got the reply " << result.value();
    return {};
  }
  return result.error();
}

// Six pictures fall in the 5-to-10 bucket, which is why options carries 16384 below.
TEST(OllamaGenerate, SendsOllamasRequestAndReturnsTheReply) {
  FakeOllama fake;
  const std::string reply = R"({"content":"西湖断桥残雪","location":"杭州"})";
  fake.push_generate(FakeReply::answer(reply));
  auto config = config_for(fake);
  config.endpoint = " " + config.endpoint + "/";
  const std::string prompt = "请描述这张照片。\n只回答 JSON。";
  // Six separate frames; the known encodings cover padding of 0, 1 and 2.
  const std::vector<std::string> jpegs = {
      "\xff\xd8\xff\xe0", "ab", "abc", std::string("\x00\x01\x02\x03", 4), "x", "hello"};
  // The expected encodings show each padding case: "ab" gives one '=', "abc" gives none, and the
  // four-byte frames give two.
  const std::vector<std::string> base64 = {"/9j/4A==", "YWI=", "YWJj",
                                           "AAECAw==", "eA==", "aGVsbG8="};

  auto result = generate(config, prompt, jpegs);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result.value(), reply);

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/api/generate");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // The client sends no User-Agent header of its own.
  EXPECT_FALSE(request.header("User-Agent").has_value());

  const Json& body = request.body;
  ASSERT_TRUE(body.is_object()) << request.raw_body.substr(0, 200);
  // Exactly six keys, so any extra field in the request fails this test.
  EXPECT_EQ(body.size(), 6u) << "only model, prompt, images, stream, format, options";
  EXPECT_EQ(body.at("model"), "qwen2.5vl:7b");
  EXPECT_EQ(body.at("prompt"), prompt);
  EXPECT_EQ(body.at("images"), Json(base64));
  EXPECT_EQ(body.at("stream"), Json(false));
  EXPECT_TRUE(body.at("format").is_object()) << "the schema goes as an object, not as text";
  EXPECT_EQ(body.at("format"), Json::parse(REPLY_SCHEMA));
  EXPECT_EQ(body.at("options"), Json::parse(R"({"num_ctx":16384})"));
}

TEST(OllamaGenerate, OneLargePictureAsksForTheSmallestContext) {
  FakeOllama fake;
  // Large enough for curl to ask "Expect: 100-continue" first.
  const std::string jpeg(1'500'000, '\xab');
  auto result = generate(config_for(fake), "p", {jpeg});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result.value(), R"({"content":"海边日落","location":""})");
  const auto request = fake.requests("/api/generate").at(0);
  // A single picture gets the smallest context, 4096.
  EXPECT_EQ(request.body.at("options"), Json::parse(R"({"num_ctx":4096})"));
  const auto images = request.body.at("images");
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].get<std::string>().size(), 2'000'000u);
  EXPECT_EQ(base64_decode(images[0].get<std::string>()),
            std::vector<std::uint8_t>(jpeg.begin(), jpeg.end()));
}

TEST(OllamaGenerate, NotRunningGivesTheTwoLineConnectionText) {
  OllamaConfig config;
  config.endpoint = refused_endpoint();
  config.model = "qwen2.5vl:7b";
  const std::string text = failure_of(generate(config, "p", {"x"}));
  const std::string prefix = "无法连接 Ollama（" + config.endpoint + "）：";
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  ASSERT_TRUE(text.ends_with(START_HINT)) << text;
  EXPECT_GT(text.size(), prefix.size() + std::string_view(START_HINT).size());
  // Exactly one line feed: the one that opens START_HINT.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

// The fake only knows its default model. Its not-found text comes back unchanged, with no status
// prefix.
TEST(OllamaGenerate, UnknownModelFailsWithOllamasOwnText) {
  FakeOllama fake;
  EXPECT_EQ(failure_of(generate(config_for(fake, "llava:34b"), "p", {"x"})),
            R"(model "llava:34b" not found, try pulling it first)");
}

TEST(OllamaGenerate, FailedAnswersGiveTheirTexts) {
  // 150 × three scalars of one, three and four bytes: 300 scalars is 100 of them.
  const std::string mixed = repeat("a错😀", 150);
  // The body's opening up to the quote after "note": is 21 scalars. Adding 179 '长' gives the 200
  // scalars the missing-response text keeps, a shorter cut than the 300 used for errors.
  const std::string long_body = R"({"done":true,"note":")" + repeat("长", 250) + R"("})";
  struct Case {
    FakeReply reply;
    std::string expected;
  };
  // When a body has an "error" value, its text is returned alone at any status. A "message" or
  // plain body instead follows the status prefix, and an empty body leaves only that prefix.
  const Case cases[] = {
      {FakeReply::raw(500, mixed, "text/plain"), "Ollama 返回错误 500：" + repeat("a错😀", 100)},
      {FakeReply::raw(500, R"({"error":"{\"error\":{\"message\":\"CUDA out of memory\"}}"})"),
       "CUDA out of memory"},
      // An error object wins whatever the status.
      {FakeReply::raw(200, R"({"error":"unexpected server status: llm server loading model"})"),
       "unexpected server status: llm server loading model"},
      {FakeReply::raw(
           503, R"({"error":"server busy, please try again.  maximum pending requests exceeded"})"),
       "server busy, please try again.  maximum pending requests exceeded"},
      {FakeReply::raw(502, R"({"message":"bad gateway"})"), "Ollama 返回错误 502：bad gateway"},
      {FakeReply::raw(502, ""), "Ollama 返回错误 502："},
      {FakeReply::raw(200, R"({"model":"m","done":true})"),
       R"(响应里没有 response 字段：{"model":"m","done":true})"},
      {FakeReply::raw(200, R"({"response":null})"),
       R"(响应里没有 response 字段：{"response":null})"},
      {FakeReply::raw(200, long_body),
       "响应里没有 response 字段：" + std::string(R"({"done":true,"note":")") + repeat("长", 179)},
  };
  FakeOllama fake;
  for (const auto& c : cases) {
    fake.push_generate(c.reply);
    EXPECT_EQ(failure_of(generate(config_for(fake), "p", {"x"})), c.expected) << c.reply.body;
  }
}

TEST(OllamaGenerate, UnreadableAnswersGiveTheParseText) {
  const std::string prefix = "无法解析 /api/generate 响应：";
  FakeOllama fake;
  // An HTML page, a non-string response, a non-object, an empty body and two newline-separated
  // objects all fail with the parse prefix plus the reader's description.
  for (const char* body : {"<html>oops</html>", R"({"response":5})", "[1]", "",
                           "{\"response\":\"a\"}\n{\"response\":\"b\"}"}) {
    fake.push_generate(FakeReply::raw(200, body));
    const std::string text = failure_of(generate(config_for(fake), "p", {"x"}));
    EXPECT_TRUE(text.starts_with(prefix)) << body << " -> " << text;
    EXPECT_GT(text.size(), prefix.size()) << "no reader description for " << body;
  }
}

TEST(OllamaGenerate, AnswersNestedPastTheBoundAreUnreadable) {
  const std::string prefix = "无法解析 /api/generate 响应：";
  // The answer object itself is the first level.
  const auto answer = [](const std::string& extra) {
    return R"({"response":"古镇石桥","extra":)" + extra + "}";
  };
  FakeOllama fake;
  // 127 arrays inside the answer object make 128 levels, exactly at the bound, so the reply is
  // still read.
  fake.push_generate(FakeReply::raw(200, answer(nested_arrays(127))));
  auto reply = generate(config_for(fake), "p", {"x"});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply.value(), "古镇石桥");

  // These cases include never-closed brackets and deeply nested objects. Because every one gets
  // the depth text rather than an end-of-input error, depth is checked while the body is read.
  for (const std::string& extra : {nested_arrays(128), nested_arrays(200'000),
                                   std::string(200'000, '['), repeat(R"({"a":)", 200'000)}) {
    fake.push_generate(FakeReply::raw(200, answer(extra)));
    const std::string text = failure_of(generate(config_for(fake), "p", {"x"}));
    EXPECT_TRUE(text.starts_with(prefix)) << text.substr(0, 200);
    EXPECT_TRUE(text.ends_with(TOO_DEEP)) << text.substr(0, 200);
  }

  // A deep failure is shown as text, cut like any other.
  fake.push_generate(FakeReply::raw(500, std::string(200'000, '[')));
  // The 500 body cannot be parsed, so it is shown as plain text cut to 300 scalars, which here is
  // 300 bytes of '['.
  EXPECT_EQ(failure_of(generate(config_for(fake), "p", {"x"})),
            "Ollama 返回错误 500：" + std::string(300, '['));
}

TEST(OllamaGenerate, TimeOutNamesTheConfiguredSeconds) {
  FakeOllama fake;
  // The fake holds this answer back, so the one-second timeout ends the call, and the text names
  // that number of seconds.
  fake.push_generate(FakeReply::answer("never sent").held());
  auto config = config_for(fake);
  config.timeout_secs = 1;
  EXPECT_EQ(failure_of(generate(config, "p", {"x"})),
            std::string("请求超时（1 秒）。") + TIMEOUT_TAIL);
}

// ---------------------------------------------------------------------------

struct PullRun {
  // std::nullopt means the pull succeeded; otherwise this holds pull_model's failure text.
  std::optional<std::string> failure;
  std::vector<PullProgress> events;
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.message);
    return out;
  }
};

// Events are appended in the order the callback receives them, so messages() can be compared to a
// sequence.
PullRun run_pull(const std::string& endpoint, std::string_view model) {
  PullRun run;
  run.failure = pull_model(
      endpoint, model, [&run](const PullProgress& progress) { run.events.push_back(progress); });
  return run;
}

TEST(OllamaPull, DownloadReportsOllamasSequence) {
  FakeOllama fake(std::vector<std::string>{});
  fake.set_downloadable({"qwen2.5vl:7b"});
  // The endpoint's trailing slash and the spaces and tab around the name are trimmed. The request
  // body below carries the bare name.
  const auto run = run_pull(fake.endpoint() + "/", " \tqwen2.5vl:7b  ");
  EXPECT_EQ(run.failure, std::nullopt);

  const auto messages = run.messages();
  // Ten events: the manifest, two layers each reported from start to 100%, verifying, writing and
  // success.
  ASSERT_EQ(messages.size(), 10u) << ::testing::PrintToString(messages);
  // The digest comes from the fake, so the expected list reuses the reported text instead of
  // spelling it out.
  const std::string& layer = messages[1];  // "pulling <digest>": no "completed" yet
  EXPECT_TRUE(layer.starts_with("pulling ") && layer.find('%') == std::string::npos) << layer;
  const std::vector<std::string> expected = {
      "pulling manifest", layer,           layer + " 25%", layer + " 50%",
      layer + " 75%",     layer + " 100%", messages[6],    "verifying sha256 digest",
      "writing manifest", "success"};
  EXPECT_EQ(messages, expected);
  EXPECT_TRUE(messages[6].ends_with(" 100%")) << messages[6];
  for (const auto& event : run.events) EXPECT_EQ(event.model, "qwen2.5vl:7b");

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/pull");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, Json::parse(R"({"name":"qwen2.5vl:7b","stream":true})"));
}

// Read line by line, the stream shows the rules for messages. The percentage is floored, so 999 of
// 1000 gives 99%, and it appears only with a positive whole total. An empty status with no
// percentage yields nothing, while a missing status with total 4 and completed 1 gives " 25%".
// Non-string statuses, non-objects and blank lines are skipped, spaces are trimmed and the invalid
// byte becomes U+FFFD.
TEST(OllamaPull, ProgressMessagesFollowTheRulesHoweverTheStreamIsCut) {
  const std::string text =
      "{\"status\":\"pulling abc\",\"total\":1000,\"completed\":250}\n"
      "{\"status\":\"pulling abc\",\"total\":1000,\"completed\":999}\r\n"
      "{\"status\":\"pulling abc\",\"total\":1000}\n"
      "{\"status\":\"\",\"total\":0,\"completed\":0}\n"
      "{\"total\":0}\n"
      "{\"status\":\"zero\",\"total\":0,\"completed\":5}\n"
      "{\"status\":\"negative\",\"total\":-1,\"completed\":5}\n"
      "{\"status\":\"fraction\",\"total\":10.0,\"completed\":5}\n"
      "{\"total\":4,\"completed\":1}\n"
      "{\"status\":\"huge\",\"total\":18446744073709551615,\"completed\":18446744073709551615}\n"
      "{\"status\":5}\n"
      "not json at all\n"
      "[\"status\"]\n"
      "   \n"
      "\n"
      "  {\"status\":\"正在下载 ab\xff\"}  \n"
      "{\"status\":\"success\"}\n";
  // A completed value equal to the largest 64-bit total still gives 100%, so the percentage
  // arithmetic does not overflow there.
  const std::vector<std::string> expected = {
      "pulling abc 25%", "pulling abc 99%",   "pulling abc", "zero", "negative", "fraction", " 25%",
      "huge 100%",       "正在下载 ab\uFFFD", "success"};

  FakeOllama fake;
  // The pauses between chunks make the client read them one by one.
  for (std::size_t size : {text.size(), std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
    PullScript script;
    script.gap = 1ms;
    for (std::size_t pos = 0; pos < text.size(); pos += size)
      script.chunks.push_back(text.substr(pos, size));
    fake.push_pull(script);
    const auto run = run_pull(fake.endpoint(), "m");
    EXPECT_EQ(run.failure, std::nullopt) << "chunks of " << size;
    EXPECT_EQ(run.messages(), expected) << "chunks of " << size;
  }
}

// The events before the error are kept, and the success line that follows it is never reported.
TEST(OllamaPull, ErrorLineEndsThePullWithExactlyItsText) {
  FakeOllama fake;
  fake.push_pull(PullScript::lines({{{"status", "pulling manifest"}},
                                    {{"status", "pulling abc"}, {"total", 100}, {"completed", 50}},
                                    {{"error", "max retries exceeded: unexpected EOF"}},
                                    {{"status", "success"}}}));
  const auto run = run_pull(fake.endpoint(), "qwen2.5vl:7b");
  EXPECT_EQ(run.failure, "max retries exceeded: unexpected EOF");
  EXPECT_EQ(run.messages(), (std::vector<std::string>{"pulling manifest", "pulling abc 50%"}));

  // A text longer than anyone reads is cut to its start.
  fake.push_pull(PullScript::lines({{{"error", repeat("错", 5000)}}}));
  // Like the other error texts, this one is cut to its first 300 scalars.
  EXPECT_EQ(run_pull(fake.endpoint(), "m").failure, repeat("错", 300));
}

TEST(OllamaPull, ALineLongerThanAnyProgressLineIsSkippedWhole) {
  // 100 KiB in one line, in pieces, and no end to the last one.
  const std::string huge = R"({"status":")" + std::string(100 << 10, 'x') + R"("})";
  PullScript script;
  for (std::size_t at = 0; at < huge.size(); at += 30000)
    script.chunks.push_back(huge.substr(at, 30000));
  // The last chunk ends the first huge line, adds a success line and then starts a second huge
  // line with no line feed. Both huge lines are dropped, and the unfinished one does not undo the
  // success.
  script.chunks.back() += "\n{\"status\":\"success\"}\n" + huge;
  FakeOllama fake;
  fake.push_pull(script);
  const auto run = run_pull(fake.endpoint(), "m");
  EXPECT_EQ(run.failure, std::nullopt);
  EXPECT_EQ(run.messages(), std::vector<std::string>{"success"});
}

TEST(OllamaPull, UnknownModelFailsWithOllamasText) {
  FakeOllama fake;
  const auto run = run_pull(fake.endpoint(), "no-such-model:1b");
  // The fake answers an unknown name after reporting "pulling manifest".
  EXPECT_EQ(run.failure, "pull model manifest: file does not exist");
  EXPECT_EQ(run.messages(), std::vector<std::string>{"pulling manifest"});
}

TEST(OllamaPull, BlankNameFailsWithoutARequest) {
  FakeOllama fake;
  const auto run = run_pull(fake.endpoint(), "  ");
  // No events and no request: the blank name is rejected before anything is sent.
  EXPECT_EQ(run.failure, EMPTY_NAME);
  EXPECT_TRUE(run.events.empty());
  EXPECT_TRUE(fake.requests().empty());
}

TEST(OllamaPull, NotRunningGivesTheConnectionText) {
  const auto run = run_pull(refused_endpoint(), "qwen2.5vl:7b");
  ASSERT_TRUE(run.failure.has_value());
  // The full-width colon comes right after "Ollama", so the pull text, unlike the list and
  // generate texts, has no address in parentheses.
  EXPECT_TRUE(run.failure->starts_with("无法连接 Ollama：")) << *run.failure;
  EXPECT_GT(run.failure->size(), std::string_view("无法连接 Ollama：").size());
}

TEST(OllamaPull, StreamEndingBeforeSuccessFails) {
  const std::vector<Json> unfinished = {
      {{"status", "pulling manifest"}},
      {{"status", "pulling abc"}, {"total", 100}, {"completed", 40}},
  };
  FakeOllama fake;

  // A cleanly finished HTTP body that never said "success".
  fake.push_pull(PullScript::lines(unfinished));
  auto run = run_pull(fake.endpoint(), "qwen2.5vl:7b");
  // Both progress events still arrive before the failure.
  EXPECT_EQ(run.failure, CUT_OFF);
  EXPECT_EQ(run.messages(), (std::vector<std::string>{"pulling manifest", "pulling abc 40%"}));

  // The service went away mid-body: curl's own description of the break.
  auto dropped = PullScript::lines(unfinished);
  // drop_at_end breaks the connection instead of ending the body, so the failure is curl's
  // description after the same prefix, not CUT_OFF.
  dropped.drop_at_end = true;
  fake.push_pull(dropped);
  run = run_pull(fake.endpoint(), "qwen2.5vl:7b");
  ASSERT_TRUE(run.failure.has_value());
  EXPECT_TRUE(run.failure->starts_with("读取下载流失败：")) << *run.failure;
  EXPECT_NE(run.failure, CUT_OFF);
  EXPECT_EQ(run.events.size(), 2u);
}

// A final line without a line feed is still parsed, even when split across chunks. An error after
// success still fails the pull, while a truncated line counts as no answer and gives CUT_OFF.
TEST(OllamaPull, TheLastLineCountsWithoutALineFeed) {
  const struct {
    std::vector<std::string> chunks;
    std::optional<std::string> failure;
    std::vector<std::string> messages;
  } cases[] = {
      {{"{\"status\":\"pulling manifest\"}\n", "{\"status\":\"success\"}"},
       std::nullopt,
       {"pulling manifest", "success"}},
      {{"{\"status\":\"pulling manifest\"}\n", "{\"err", "or\":\"invalid model name\"}"},
       "invalid model name",
       {"pulling manifest"}},
      // An error after success is as telling as with a line feed.
      {{"{\"status\":\"success\"}\n", "{\"error\":\"disk full\"}"}, "disk full", {"success"}},
      // A half line is no answer at all.
      {{"{\"status\":\"pulling manifest\"}\n", "{\"status\":\"succ"},
       CUT_OFF,
       {"pulling manifest"}},
  };
  FakeOllama fake;
  for (const auto& c : cases) {
    PullScript script;
    script.chunks = c.chunks;
    fake.push_pull(script);
    const auto run = run_pull(fake.endpoint(), "m");
    EXPECT_EQ(run.failure, c.failure) << c.chunks.back();
    EXPECT_EQ(run.messages(), c.messages) << c.chunks.back();
  }
}

TEST(OllamaPull, FailedAnswersKeepTheServicesText) {
  // Ollama refuses a bad name with a plain 400 answer that ends without a line feed.
  {
    PlainPullAnswer service(400, R"({"error":"invalid model name"})", "application/json");
    const auto run = run_pull(service.endpoint(), "bad name?");
    // A non-2xx answer with a JSON error gives only that text, and nothing is reported as
    // progress.
    EXPECT_EQ(run.failure, "invalid model name");
    EXPECT_TRUE(run.events.empty());
  }
  {
    PlainPullAnswer service(502, "upstream gone\n", "text/plain");
    // A plain-text body follows the status prefix as is, including its trailing line feed.
    EXPECT_EQ(run_pull(service.endpoint(), "m").failure, "Ollama 返回错误 502：upstream gone\n");
  }
  // Something that is not Ollama at that address.
  FakeOllama fake;
  // The bad path makes the fake answer with its 404 text, which is kept behind the prefix.
  EXPECT_EQ(run_pull(fake.endpoint() + "/not-here", "m").failure,
            "Ollama 返回错误 404：404 page not found");
}

TEST(OllamaPull, LinesNestedPastTheBoundAreSkipped) {
  const auto line = [](std::string_view status, const std::string& extra) {
    return R"({"status":")" + std::string(status) + R"(","x":)" + extra + "}\n";
  };
  PullScript script;
  // Only the line at 128 levels is kept. The deeper ones are skipped, and the never-closed one
  // ends at its line feed without stopping the stream.
  script.chunks = {line("at the bound", nested_arrays(127)), line("one past", nested_arrays(128)),
                   line("far past", nested_arrays(200'000)),
                   R"({"status":"never closed","x":)" + std::string(200'000, '[') + "\n",
                   "{\"status\":\"success\"}\n"};
  FakeOllama fake;
  fake.push_pull(script);
  const auto run = run_pull(fake.endpoint(), "m");
  EXPECT_EQ(run.failure, std::nullopt);
  EXPECT_EQ(run.messages(), (std::vector<std::string>{"at the bound", "success"}));
}

TEST(OllamaPull, ProgressFailuresDoNotStopTheDownload) {
  FakeOllama fake;
  int calls = 0;
  // The callback throws on every event, yet pull_model reports all ten and returns success.
  const auto failure = pull_model(fake.endpoint(), "qwen2.5vl:7b", [&calls](const PullProgress&) {
    ++calls;
    throw std::runtime_error("page gone");
  });
  EXPECT_EQ(failure, std::nullopt);
  EXPECT_EQ(calls, 10);
}

TEST(OllamaPull, ManyMegabytesAreHandledAsTheyArrive) {
  // About 9 MB of progress lines in 64 KiB chunks. The final chunk waits until
  // the client has reported every earlier line, so a client that gathers the
  // body before reading it never sees the end.
  constexpr std::uint64_t LINES = 90'000;
  // 90,000 progress lines of about 100 bytes each, gathered into chunks of at least 64 KiB.
  PullScript script;
  script.gap = 0ms;
  std::string chunk;
  for (std::uint64_t i = 1; i <= LINES; ++i) {
    chunk +=
        Json{{"status", "pulling 8eeb52dfb3bb"},
             {"digest", "sha256:8eeb52dfb3bb9aefdf9d1ef24b3bdbcfbe82238798c4b918278320b6fcef18fe"},
             {"total", LINES},
             {"completed", i}}
            .dump() +
        "\n";
    if (chunk.size() >= 64 * 1024) {
      script.chunks.push_back(std::move(chunk));
      chunk.clear();
    }
  }
  if (!chunk.empty()) script.chunks.push_back(std::move(chunk));
  // gate_at is the index of the success chunk, so the fake sends every earlier chunk and then
  // waits for open_gate.
  script.gate_at = script.chunks.size();
  script.chunks.push_back("{\"status\":\"success\"}\n");

  std::size_t total_bytes = 0;
  for (const auto& c : script.chunks) total_bytes += c.size();
  // 8u << 20 is 8,388,608 bytes, so the body is known to exceed 8 MiB.
  ASSERT_GT(total_bytes, 8u << 20);

  FakeOllama fake;
  fake.push_pull(std::move(script));
  std::uint64_t seen = 0;
  std::string last;
  const auto failure = pull_model(fake.endpoint(), "qwen2.5vl:7b", [&](const PullProgress& p) {
    ++seen;
    last = p.message;
    // Opening the gate from inside the callback only works if the client reports lines while the
    // body is still arriving.
    if (seen == LINES) fake.open_gate();
  });
  EXPECT_EQ(failure, std::nullopt);
  // LINES progress events plus the final success.
  EXPECT_EQ(seen, LINES + 1);
  EXPECT_EQ(last, "success");
}

}  // namespace
}  // namespace lumbra
