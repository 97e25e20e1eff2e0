// The environment check and a whole rename round trip, as the page drives
// them through a real lumbra-bridge process.

#include "platform/fs.h"
#include "tests/support/bridge_surface.h"
#include "tests/support/fake_ollama.h"
#include "tests/support/fake_openai.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <map>

namespace lumbra {
namespace {

namespace fs = std::filesystem;
using test::FakeOllama;
using test::FakeReply;
using test::TempDir;

using Surface = test::BridgeSurface;

// The endpoint is sent with a trailing slash and the report echoes it back unchanged, while the
// fake lists two models, one of which is the target.
TEST(DoctorThroughBridge, EverythingInPlace) {
  TempDir home;
  FakeOllama fake({"llava:latest", "qwen2.5vl:7b"});
  Surface s(home);
  const Json report = s.call(
      "doctor", {{"endpoint", fake.endpoint() + "/"}, {"targetModel", "qwen2.5vl:7b"}})["value"];
  // The size check is an assertion so that the rows indexed below are known to exist.
  ASSERT_EQ(report["tools"].size(), 2u);
  for (const Json& row : report["tools"]) {
    EXPECT_EQ(row["ok"], true);
    const std::string detail = row["detail"];
    // Each row's detail must hold a spaced dash; the detail is streamed on failure so the actual
    // text shows.
    EXPECT_NE(detail.find(" — "), std::string::npos) << detail;
  }
  // The rows come in a fixed order, ffmpeg first and ffprobe second.
  EXPECT_EQ(report["tools"][0]["name"], "ffmpeg");
  EXPECT_EQ(report["tools"][1]["name"], "ffprobe");
  EXPECT_NE(report["tools"][0]["detail"].get<std::string>().find("ffmpeg version"),
            std::string::npos);
  const Json rest = {{"ollamaReachable", true},
                     {"ollamaEndpoint", fake.endpoint() + "/"},
                     {"models", {"llava:latest", "qwen2.5vl:7b"}},
                     {"targetModel", "qwen2.5vl:7b"},
                     {"targetModelPresent", true},
                     {"ollamaError", nullptr},
                     {"version", "1.2.7"},
                     {"engine", "ollama"}};
  // The tool rows are dropped before comparing because their details come from the installed
  // ffmpeg. The rest is compared as compact text, so field order, any extra field and any missing
  // field all count.
  Json without_tools = report;
  without_tools.erase("tools");
  EXPECT_EQ(dump_compact(without_tools), dump_compact(rest));
  // One doctor call asks the fake for its model list exactly once.
  EXPECT_EQ(fake.requests("/api/tags").size(), 1u);

  // Exact names only: no default tag is added.
  EXPECT_EQ(s.call("doctor", {{"endpoint", fake.endpoint()},
                              {"targetModel", "llava"}})["value"]["targetModelPresent"],
            false);
  // An empty target name matches no listed model, just as "llava" does not match "llava:latest".
  EXPECT_EQ(s.call("doctor", {{"endpoint", fake.endpoint()},
                              {"targetModel", ""}})["value"]["targetModelPresent"],
            false);
}

// The doctor reports a missing tool or a server that cannot be reached inside a successful answer,
// not as a failed call.
TEST(DoctorThroughBridge, MissingPiecesAreDataNotErrors) {
  TempDir home;
  std::string endpoint;
  {
    // The fake is destroyed when this block ends, so the kept endpoint names an address whose
    // server is gone.
    FakeOllama gone;
    endpoint = gone.endpoint();
  }
  // ffmpeg named directly, nothing on PATH: ffprobe is missing.
  Surface s(home, {{"PATH", home.dir("empty")}, {"LUMBRA_FFMPEG", "/usr/bin/ffmpeg"}});
  const Json answer = s.call("doctor", {{"endpoint", endpoint}, {"targetModel", "qwen2.5vl:7b"}});
  // The call itself succeeds even though ffprobe and the server are both absent.
  ASSERT_EQ(answer["ok"], true);
  const Json& report = answer["value"];
  EXPECT_EQ(report["tools"][0]["ok"], true);
  // Compact text pins both the field order (name, detail, ok) and the exact "not found" detail.
  EXPECT_EQ(dump_compact(report["tools"][1]), R"({"name":"ffprobe","detail":"未找到","ok":false})");
  EXPECT_EQ(report["ollamaReachable"], false);
  EXPECT_EQ(report["models"], Json::array());
  EXPECT_EQ(report["targetModelPresent"], false);
  const std::string error = report["ollamaError"];
  // The connection error names the endpoint it tried, followed by the reason.
  EXPECT_TRUE(error.starts_with("无法连接 Ollama（" + endpoint + "）：")) << error;
}

// The same report for the OpenAI-compatible service, asked with the saved key.
TEST(DoctorThroughBridge, OpenAiCompatibleService) {
  TempDir home;
  test::FakeOpenAi fake({"b-model", "qwen-vl-max"});
  fake.require_key("sk-saved");
  Surface s(home);
  // Every ask goes to the fake's base URL with the engine set to openai; only the target model
  // changes.
  const auto ask = [&](const std::string& target) {
    return s.call("doctor",
                  {{"endpoint", fake.base_url()}, {"targetModel", target}, {"engine", "openai"}});
  };

  // No key is saved yet and the fake requires one, so the 401 is reported in the same ollamaError
  // field the Ollama engine uses.
  const Json no_key = ask("qwen-vl-max")["value"];
  EXPECT_EQ(no_key["ollamaReachable"], false);
  EXPECT_TRUE(no_key["ollamaError"].get<std::string>().starts_with("接口要密钥（401 Unauthorized）"))
      << no_key;

  // A key saved for another address stays with that address.
  Json settings = s.call("load_settings")["value"];
  settings["openaiKey"] = "sk-saved";
  ASSERT_EQ(s.call("save_settings", {{"settings", settings}})["ok"], true);
  // The key is saved, but the saved base URL is still the default one, so the key is not sent
  // here. The error names that saved address.
  const Json elsewhere = ask("qwen-vl-max")["value"];
  EXPECT_EQ(elsewhere["ollamaReachable"], false);
  EXPECT_TRUE(elsewhere["ollamaError"].get<std::string>().starts_with(
      "接口要密钥（401 Unauthorized）：保存的密钥只发给保存它时的接口地址（https://api.openai.com/v1）"))
      << elsewhere;

  // Once the saved base URL is the fake's, the saved key goes with the request and the listing
  // succeeds.
  settings["openaiBaseUrl"] = fake.base_url();
  ASSERT_EQ(s.call("save_settings", {{"settings", settings}})["ok"], true);
  Json report = ask("qwen-vl-max")["value"];
  report.erase("tools");
  const Json expected = {{"ollamaReachable", true},
                         {"ollamaEndpoint", fake.base_url()},
                         {"models", {"b-model", "qwen-vl-max"}},
                         {"targetModel", "qwen-vl-max"},
                         {"targetModelPresent", true},
                         {"ollamaError", nullptr},
                         {"version", "1.2.7"},
                         {"engine", "openai"}};
  EXPECT_EQ(dump_compact(report), dump_compact(expected));
  EXPECT_EQ(ask("gpt-nothing")["value"]["targetModelPresent"], false);
  // Every request the fake saw, across all asks, was for the model list.
  for (const auto& request : fake.requests()) EXPECT_EQ(request.path, "/v1/models");

  const Json unknown = s.call(
      "doctor", {{"endpoint", fake.base_url()}, {"targetModel", "m"}, {"engine", "lmstudio"}});
  // An unknown engine is a failed call, and its error names the engine.
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_NE(unknown["error"].get<std::string>().find("lmstudio"), std::string::npos) << unknown;
}

// A snapshot maps each file's relative name to its bytes, so comparing two snapshots checks names
// and contents together.
const auto snapshot = test::folder_snapshot;

TEST(RenameRoundTrip, AnalyseApplyUndoRestoresEveryNameAndByte) {
  TempDir home;
  FakeOllama fake;
  // Every file gets the same answer, so the new names differ only by the original stem and
  // extension.
  fake.set_default_generate(FakeReply::answer(R"({"content":"海边日落","location":"栈道"})"));
  const fs::path footage = home.path() / "footage";
  test::make_still((footage / "day1/IMG_0001.JPG").string(), "testsrc=s=320x240");
  test::make_still((footage / "day1/IMG_0002.png").string(), "testsrc=s=320x240");
  test::make_clip((footage / "day2/A001.MOV").string(), "testsrc=s=160x120:d=2:r=5");
  test::make_clip((footage / "day2/A002.mp4").string(), "testsrc=s=160x120:d=2:r=5");
  // The text file is not media; analyse yields only the four stills and clips.
  TempDir::write((footage / "day2/notes.txt").string(), "not media");
  const auto before = snapshot(footage);

  Surface s(home, {{"TZ", "UTC"}});
  Json settings = s.call("load_settings")["value"];
  settings["ollamaEndpoint"] = fake.endpoint();
  // With "both" selected, stills and clips are both taken; with the date and path place turned
  // off, a name is location, content, then the original stem.
  settings["mediaTarget"] = "both";
  settings["includeDate"] = false;
  settings["usePathPlace"] = false;
  ASSERT_EQ(s.call("save_settings", {{"settings", settings}})["ok"], true);

  const Json analysed = s.call("analyze", {{"paths", {footage.string()}}, {"settings", settings}});
  ASSERT_EQ(analysed["value"].size(), 4u) << analysed;

  const Json dry = s.call("apply", {{"dryRun", true}})["value"];
  EXPECT_EQ(dry["renamed"].size(), 4u);
  EXPECT_EQ(snapshot(footage), before);  // a dry run touches nothing

  const Json real = s.call("apply", {{"dryRun", false}})["value"];
  ASSERT_EQ(real["renamed"].size(), 4u) << real;
  // The results come in path order (day1 before day2), and a ".JPG" extension comes out
  // lower-cased.
  EXPECT_EQ(real["renamed"][0]["toName"], "栈道_海边日落_IMG_0001.jpg");
  EXPECT_EQ(real["renamed"][3]["toName"], "栈道_海边日落_A002.mp4");
  EXPECT_NE(snapshot(footage), before);
  // The session is cleared so that undo must work from the log file alone.
  ASSERT_EQ(s.call("clear_session")["ok"], true);

  const Json undone = s.call("undo", {{"logPath", real["logPath"]}});
  // Undo returns the number of files restored, puts back every name and byte, and removes its log.
  EXPECT_EQ(undone["value"], 4) << undone;
  EXPECT_EQ(snapshot(footage), before);
  EXPECT_FALSE(fs::exists(real["logPath"].get<std::string>()));
}

}  // namespace
}  // namespace lumbra
