/*
 * Tests the app's command table from the outside, with each fixture getting its own Core over
 * temporary config and data folders. Every test goes through Dispatcher::dispatch with a JSON
 * argument object, and the answer arrives through a callback. The `call` helper turns that
 * callback into a blocking result, whichever thread answers. The tests cover argument parsing
 * errors, sync versus async answering, URL filtering, session-backed commands and where a saved
 * OpenAI key may be sent. They also cover on-demand photo previews.
 */
#include "app/core.h"
#include "app/settings.h"

#include "contract/base64.h"
#include "tests/support/fake_openai.h"
#include "tests/support/loopback_server.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <future>

namespace lumbra {
namespace {

// Drops every event, so tests only see what comes back through the answer callback.
struct NullEvents : EventSink {
  void emit(std::string_view, const Json&) override {}
};

// Echoes the asked kind back as the single picked path, so a test can check the answer without a
// real dialog.
struct RecordingShell : ShellServices {
  std::vector<std::string> pick_paths(std::string_view kind) override {
    return {std::string(kind)};
  }
  // Records each URL the dispatcher lets through and reports no failure; the URL test counts these
  // entries to prove rejected links never reach the shell.
  std::optional<std::string> open_url(const std::string& url) override {
    opened.push_back(url);
    return std::nullopt;
  }
  std::vector<std::string> opened;
};

// The full command table over a private settings folder.
class CommandSurface : public ::testing::Test {
 protected:
  // Dispatches and waits for the answer, whichever thread gives it.
  Answer call(std::string_view name, const Json& arguments = Json::object()) {
    // The promise outlives the callback's use of it, because future.get() blocks until set_value
    // has run, on this thread or another.
    std::promise<Answer> answered;
    auto future = answered.get_future();
    dispatcher.dispatch(name, arguments,
                        [&answered](Answer a) { answered.set_value(std::move(a)); });
    return future.get();
  }

  std::string error_of(std::string_view name, const Json& arguments) {
    const Answer a = call(name, arguments);
    // A non-fatal check, so the caller still gets the error text to compare even when the command
    // unexpectedly succeeded.
    EXPECT_FALSE(a.ok()) << name;
    return a.error();
  }

  // Members are initialised in declaration order: the temp dir first, then both XDG variables
  // built from its path, and only then Core, so any settings it reads or writes land in the
  // private folder.
  test::TempDir home;
  test::EnvVar config{"XDG_CONFIG_HOME", home.str() + "/config"};
  test::EnvVar data{"XDG_DATA_HOME", home.str() + "/data"};
  NullEvents events;
  RecordingShell shell;
  // Core takes the sink and shell by reference, so they are declared before it and outlive it.
  Core core{events, shell};
  Session& session = core.session();
  Dispatcher& dispatcher = core.dispatcher();
};

// Command names match case-sensitively, and keys are checked in declaration order, so the first
// bad key is reported. For example, a wrong `paths` type is reported while `mediaTarget` is still
// missing.
TEST_F(CommandSurface, ArgumentErrorsNameTheFirstFailingKey) {
  const struct {
    const char* command;
    Json arguments;
    const char* error;
  } cases[] = {
      {"no_such", Json::object(), "Command no_such not found"},
      {"Scan", Json::object(), "Command Scan not found"},
      {"scan", Json::object(), "command scan missing required key paths"},
      {"scan", Json{{"paths", "x"}},
       "invalid args `paths` for command `scan`: invalid type: string \"x\", expected a sequence"},
      // paths fails first even though mediaTarget is missing too
      {"scan", Json{{"paths", {1}}},
       "invalid args `paths` for command `scan`: invalid type: integer `1`, expected a string"},
      {"scan", Json{{"paths", Json::array()}}, "command scan missing required key mediaTarget"},
      {"set_proposed_name", Json{{"name", "n"}},
       "command set_proposed_name missing required key path"},
      {"set_proposed_name", Json{{"path", "p"}, {"name", nullptr}},
       "invalid args `name` for command `set_proposed_name`: invalid type: null, expected a "
       "string"},
      {"save_settings", Json{{"settings", Json{{"engine", "Ollama"}}}},
       "invalid args `settings` for command `save_settings`: "},
  };
  // Only a prefix is compared, so the save_settings case leaves the parser's detail after the
  // colon unchecked.
  for (const auto& c : cases) {
    const std::string error = error_of(c.command, c.arguments);
    EXPECT_TRUE(error.starts_with(c.error)) << c.command << ": " << error;
  }
}

TEST_F(CommandSurface, ExtraKeysAreIgnoredAndNullArgumentsMeanNone) {
  const Answer version = call("app_version", Json{{"unexpected", 1}});
  ASSERT_TRUE(version.ok());
  // Unknown keys such as `unexpected` are skipped rather than refused, and the version comes back
  // as a JSON string.
  EXPECT_EQ(dump_compact(version.value()), "\"1.2.7\"");
  // A null argument value is accepted for a command that takes no keys.
  EXPECT_TRUE(call("clear_session", nullptr).ok());
  const Answer scanned = call("scan", Json{{"paths", Json::array()}, {"mediaTarget", 5}});
  EXPECT_FALSE(scanned.ok());  // a wrong type is still an error
}

// The defaults must say "videos". Comparing compact dumps means the reloaded settings must match
// in every key and value, the new key included.
TEST_F(CommandSurface, SettingsRoundTripThroughCommands) {
  Json settings = call("load_settings").value();
  EXPECT_EQ(settings["mediaTarget"], "videos");
  settings["mediaTarget"] = "both";
  settings["openaiKey"] = "sk-test";
  ASSERT_TRUE(call("save_settings", Json{{"settings", settings}}).ok());
  EXPECT_EQ(dump_compact(call("load_settings").value()), dump_compact(settings));
}

// pick_paths answers on a worker thread: the recorded thread id must differ from the test
// thread's.
TEST_F(CommandSurface, AsyncCommandsAnswerFromTheirOwnThread) {
  std::promise<std::thread::id> answered_on;
  dispatcher.dispatch("pick_paths", Json{{"kind", "folder"}}, [&](Answer a) {
    EXPECT_EQ(dump_compact(a.value()), R"(["folder"])");
    answered_on.set_value(std::this_thread::get_id());
  });
  EXPECT_NE(answered_on.get_future().get(), std::this_thread::get_id());
}

// A plain bool suffices because app_version calls back synchronously, inside dispatch.
TEST_F(CommandSurface, UiCommandsAnswerBeforeDispatchReturns) {
  bool answered = false;
  dispatcher.dispatch("app_version", Json::object(), [&](Answer) { answered = true; });
  EXPECT_TRUE(answered);
}

TEST_F(CommandSurface, OpenUrlAcceptsOnlyHttpLinksAndTrimsThem) {
  // Leading and trailing whitespace is trimmed, including a newline and U+3000, before the scheme
  // is checked.
  EXPECT_TRUE(call("open_url", Json{{"url", " \n https://example.org/x \u3000"}}).ok());
  EXPECT_TRUE(call("open_url", Json{{"url", "http://a"}}).ok());
  EXPECT_EQ(shell.opened, (std::vector<std::string>{"https://example.org/x", "http://a"}));
  for (const char* url :
       {"HTTPS://a", "ftp://a", "file:///etc/passwd", "mailto:x@y", "", "http:/a"})
    EXPECT_EQ(error_of("open_url", Json{{"url", url}}), "只允许打开 http/https 链接") << url;
  EXPECT_EQ(shell.opened.size(), 2u);
}

TEST_F(CommandSurface, SessionCommandsThroughTheTable) {
  AnalysisResult r;
  r.path = "/c/a.mp4";
  r.kind = MediaKind::Video;
  session.store_results({r});
  // The new stem keeps the stored file's extension: "海边" for /c/a.mp4 becomes "海边.mp4".
  const Answer updated = call("set_proposed_name", Json{{"path", "/c/a.mp4"}, {"name", "海边"}});
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(updated.value()["proposedFileName"], "海边.mp4");
  EXPECT_TRUE(call("preview_montage", Json{{"path", "/c/a.mp4"}}).value().is_null());
  EXPECT_TRUE(call("remove_entries", Json{{"paths", {"/c/a.mp4"}}}).value().is_null());
  // After remove_entries, the same path is refused with the not-in-session message.
  EXPECT_EQ(error_of("set_proposed_name", Json{{"path", "/c/a.mp4"}, {"name", "x"}}),
            "这条素材已不在会话里：/c/a.mp4");
}

TEST(JsonText, NonAsciiAsIsAndControlCharactersEscaped) {
  EXPECT_EQ(dump_compact(Json{{"b", "古镇\"\\\n\t\x01"}, {"a", 1}}),
            "{\"b\":\"古镇\\\"\\\\\\n\\t\\u0001\",\"a\":1}");
  EXPECT_EQ(dump_pretty(Json{{"k", "v"}, {"n", 2}}), "{\n  \"k\": \"v\",\n  \"n\": 2\n}");
}

// A key typed into the dialog goes where the dialog says; the saved one only to
// the address it was saved with, never to one typed since.
TEST_F(CommandSurface, TheSavedKeyGoesOnlyWhereItWasSaved) {
  test::NoProxies direct;
  test::FakeOpenAi saved({"m"});
  test::FakeOpenAi other({"m"});
  AppSettings s = default_settings();
  s.engine = "openai";
  s.openai_base_url = saved.base_url();
  s.openai_key = "sk-saved";
  // save_settings returns nullopt on success.
  ASSERT_EQ(save_settings(s), std::nullopt);
  const auto last_key = [](const test::FakeOpenAi& service) {
    return service.requests().back().authorization;
  };

  // The address is compared after trimming spaces and a trailing slash, so the first case still
  // reaches the saved service with the saved key. A typed key is always sent as typed, and an
  // empty one sent elsewhere means no Authorization header at all.
  const struct {
    std::string base;
    std::string typed;
    const test::FakeOpenAi& reached;
    std::optional<std::string> sent;
  } cases[] = {{" " + saved.base_url() + "/", "", saved, "Bearer sk-saved"},
               {saved.base_url(), "sk-typed", saved, "Bearer sk-typed"},
               {other.base_url(), "", other, std::nullopt},
               {other.base_url(), "sk-typed", other, "Bearer sk-typed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.typed);
    const Answer listed = call("openai_models", Json{{"baseUrl", c.base}, {"key", c.typed}});
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ(last_key(c.reached), c.sent);
  }

  // A service there that wants a key is told none was sent, and why.
  other.require_key("sk-other");
  // The refusal names the saved address and then appends the service's own error text.
  const std::string ask = "接口要密钥（401 Unauthorized）：保存的密钥只发给保存它时的接口地址（" +
                          saved.base_url() + "）—— 在「接口密钥」里填上这个地址的密钥。" +
                          "Incorrect API key provided.";
  EXPECT_EQ(error_of("openai_models", Json{{"baseUrl", other.base_url()}, {"key", ""}}), ask);
  EXPECT_EQ(last_key(other), std::nullopt);

  // The self-check keeps to the same rule.
  const Answer elsewhere = call(
      "doctor", Json{{"engine", "openai"}, {"endpoint", other.base_url()}, {"targetModel", "m"}});
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.error();
  EXPECT_EQ(elsewhere.value()["ollamaReachable"], false);
  EXPECT_EQ(elsewhere.value()["ollamaError"], ask);
  EXPECT_EQ(last_key(other), std::nullopt);
  const Answer home_service = call(
      "doctor", Json{{"engine", "openai"}, {"endpoint", saved.base_url()}, {"targetModel", "m"}});
  ASSERT_TRUE(home_service.ok()) << home_service.error();
  // The fake service lists "m", so the target model is found once the saved key reaches its own
  // address.
  EXPECT_EQ(home_service.value()["targetModelPresent"], true);
  EXPECT_EQ(last_key(saved), "Bearer sk-saved");
}

}  // namespace
}  // namespace lumbra

namespace lumbra {
namespace {

// The picture a photo's pane shows: made on demand at the size asked, never larger than
// what the model was given, and only for a file the session holds.
TEST_F(CommandSurface, PreviewPhotoAtTheAskedSizeOnlyForAnAnalysedFile) {
  const std::string photo = test::make_still(home.file("p/wide.jpg"), "testsrc=s=1600x1200");
  // Before the path is stored in the session, the preview is refused even though the file exists.
  EXPECT_EQ(error_of("preview_photo", Json{{"path", photo}, {"size", 200}}),
            "这条素材已不在会话里：" + photo);
  AnalysisResult r;
  r.path = photo;
  r.kind = MediaKind::Photo;
  session.store_results({r});
  const struct {
    unsigned size;
    test::ImageSize shown;
  } cases[] = {{200, {200, 150}}, {5000, {1280, 960}}, {0, {16, 12}}};
  for (const auto& c : cases) {
    const Answer a = call("preview_photo", Json{{"path", photo}, {"size", c.size}});
    ASSERT_TRUE(a.ok()) << a.error();
    const std::string url = a.value().get<std::string>();
    const std::string prefix = "data:image/jpeg;base64,";
    ASSERT_TRUE(url.starts_with(prefix)) << url.substr(0, 40);
    // base64_decode returns an empty optional on bad input, which the next assertion catches.
    const auto jpeg = base64_decode(url.substr(prefix.size()));
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(test::image_size(std::string(jpeg->begin(), jpeg->end())), c.shown) << c.size;
  }
  // A negative size fails argument parsing before any file is read.
  EXPECT_TRUE(error_of("preview_photo", Json{{"path", photo}, {"size", -1}})
                  .starts_with("invalid args `size` for command `preview_photo`: "));
  // The session entry remains, so the error now comes from decoding the missing file: the preview
  // is read from disk on each call.
  std::filesystem::remove(photo);
  EXPECT_TRUE(error_of("preview_photo", Json{{"path", photo}, {"size", 200}})
                  .starts_with("无法解码这张照片"));
}

}  // namespace
}  // namespace lumbra
