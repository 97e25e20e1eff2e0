// Bodies a hostile page or local program could send: each is refused with 400
// and the bridge keeps answering.

#include "contract/json.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

namespace lumbra {
namespace {

// `depth` arrays, each the only member of the one around it.
std::string nested_arrays(std::size_t depth) {
  // For example, a depth of 3 gives "[[[]]]".
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Each test starts its own bridge with homes under a fresh temporary folder and talks to it over
// loopback. The 10-second read timeout makes a hung bridge fail the test rather than block it.
class HostileBodies : public ::testing::Test {
 protected:
  HostileBodies()
      : bridge(test::private_homes(home)),
        client("127.0.0.1", bridge.port) {
    client.set_read_timeout(10, 0);
  }

  httplib::Result post(const std::string& path, const std::string& body) {
    // Every post carries the bridge's own token, so any refusal comes from the body and not from a
    // missing token.
    return client.Post(path, {{"X-Lumbra-Token", bridge.token}}, body, "application/json");
  }

  // The bridge is still there and still itself.
  void expect_alive(const std::string& after) {
    // After each hostile body, a plain version call must still get the exact normal answer.
    auto res = post("/invoke", R"({"cmd":"app_version"})");
    ASSERT_TRUE(res) << "no answer after " << after;
    EXPECT_EQ(res->status, 200) << after;
    EXPECT_EQ(res->body, R"({"ok":true,"value":"1.2.7"})") << after;
  }

  test::TempDir home;
  test::Bridge bridge;
  httplib::Client client;
};

TEST_F(HostileBodies, NestingPastTheBoundIsABadRequestAndTheBridgeGoesOn) {
  // The call object and "args" are two levels; "a" holds the rest.
  const auto call_with = [](const std::string& inner) {
    // The call object and "args" take two levels, so JSON_MAX_DEPTH - 2 arrays reach the bound
    // exactly and one more goes past it. On /test/emit the event object is one level, so
    // JSON_MAX_DEPTH - 1 arrays sit at the bound.
    return R"({"cmd":"app_version","args":{"a":)" + inner + "}}";
  };
  const struct {
    std::string path;
    std::string body;
    int status;
  } cases[] = {
      {"/invoke", call_with(nested_arrays(JSON_MAX_DEPTH - 2)), 200},
      {"/invoke", call_with(nested_arrays(JSON_MAX_DEPTH - 1)), 400},
      // 200 KB of brackets, closed and not.
      {"/invoke", nested_arrays(100'000), 400},
      {"/invoke", std::string(200'000, '['), 400},
      {"/invoke", call_with(nested_arrays(100'000)), 400},
      {"/invoke", call_with(repeat(R"({"a":)", 40'000) + "1" + std::string(40'000, '}')), 400},
      {"/test/emit", R"({"event":"e","payload":)" + nested_arrays(JSON_MAX_DEPTH - 1) + "}", 200},
      {"/test/emit", R"({"event":"e","payload":)" + nested_arrays(100'000) + "}", 400},
      {"/test/pick", R"({"paths":)" + nested_arrays(100'000) + "}", 400},
  };
  for (const auto& c : cases) {
    const std::string shown =
        c.path + " " + c.body.substr(0, 40) + "… (" + std::to_string(c.body.size()) + " bytes)";
    auto res = post(c.path, c.body);
    ASSERT_TRUE(res) << "no answer to " << shown;
    EXPECT_EQ(res->status, c.status) << shown << ": " << res->body.substr(0, 200);
    // Only /invoke refusals are checked for the depth text; the other paths are checked for the
    // 400 status alone.
    if (c.status == 400 && c.path == "/invoke") {
      EXPECT_NE(res->body.find("nested deeper than 128 levels"), std::string::npos)
          << shown << ": " << res->body.substr(0, 200);
    }
    expect_alive(shown);
  }
}

TEST_F(HostileBodies, DeepUndoLogsGiveTheUsualFormatText) {
  const auto undo = [&](const std::string& log) {
    // The log is written as a file and named by its path, so depth errors come from reading the
    // file and not from the request body.
    const std::string path = home.file("undo.json", log);
    auto res = post("/invoke", dump_compact(Json{{"cmd", "undo"}, {"args", {{"logPath", path}}}}));
    EXPECT_TRUE(res && res->status == 200);
    return res ? Json::parse(res->body) : Json();
  };
  const std::string format = "撤销日志格式不对：";
  // At the bound the log is read, and is no map.
  EXPECT_EQ(undo(nested_arrays(JSON_MAX_DEPTH))["error"],
            format + "invalid type: a sequence, expected a map");
  EXPECT_EQ(undo(nested_arrays(JSON_MAX_DEPTH + 1))["error"],
            format + "parse error at line 1, column 129: nested deeper than 128 levels");
  for (const std::string& log :
       {std::string(200'000, '['), nested_arrays(100'000), repeat(R"({"a":)", 200'000),
        R"({"/a/new.mp4":)" + nested_arrays(100'000) + "}"}) {
    const Json answer = undo(log);
    EXPECT_EQ(answer["ok"], false) << log.substr(0, 20);
    const std::string error = answer.value("error", "");
    EXPECT_TRUE(error.starts_with(format) && error.ends_with("nested deeper than 128 levels"))
        << error;
  }
  expect_alive("deep undo logs");
}

TEST_F(HostileBodies, DeepSettingsFilesGiveTheDefaults) {
  const auto load = [&] {
    auto res = post("/invoke", R"({"cmd":"load_settings"})");
    EXPECT_TRUE(res && res->status == 200);
    return res ? Json::parse(res->body)["value"] : Json();
  };
  const Json defaults = load();
  ASSERT_TRUE(defaults.is_object()) << defaults;
  // The defaults must differ from "·" so that a kept edit can be told apart from a fallback to the
  // defaults.
  ASSERT_NE(defaults["separator"], "·");

  // A field we do not know is ignored, however it nests, up to the bound.
  Json edited = defaults;
  edited["separator"] = "·";
  const auto file_with = [&](const std::string& extra) {
    std::string text = dump_pretty(edited);
    // The extra field is inserted just before the closing brace of the pretty text. The settings
    // object is one level, so JSON_MAX_DEPTH - 1 arrays under "x" sit exactly at the bound.
    text.insert(text.size() - 1, R"(, "x": )" + extra);
    home.file("config/com.corvane.reeltag.win/settings.json", text);
  };
  file_with(nested_arrays(JSON_MAX_DEPTH - 1));
  EXPECT_EQ(load()["separator"], "·");

  for (const std::string& extra :
       {nested_arrays(JSON_MAX_DEPTH), nested_arrays(100'000), std::string(200'000, '[')}) {
    file_with(extra);
    // Past the bound the whole file is ignored: load answers with the defaults, losing the edited
    // separator, rather than with an error.
    EXPECT_EQ(load(), defaults) << extra.size() << " bytes of nesting";
  }
  expect_alive("deep settings files");
}

}  // namespace
}  // namespace lumbra
