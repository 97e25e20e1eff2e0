// File names as Linux holds them (any bytes but "/" and NUL) through the
// whole round trip the page drives: scan, analyse, rename, undo.

#include "platform/fs.h"
#include "tests/support/bridge_surface.h"
#include "tests/support/fake_ollama.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <map>
#include <set>

namespace lumbra {
namespace {

namespace fs = std::filesystem;
using test::FakeOllama;
using test::FakeReply;
using test::TempDir;

using Surface = test::BridgeSurface;

const auto snapshot = test::folder_snapshot;

TEST(NameBytesRoundTrip, NamesThatAreNotUtf8OrHoldBackslashesComeBackExactly) {
  TempDir home;
  FakeOllama fake;
  fake.set_default_generate(FakeReply::answer(R"({"content":"晚霞","location":"栈道"})"));
  const fs::path footage = home.path() / "footage";
  const std::string sunset = "\xBA\xA3\xB1\xDF\xC8\xD5\xC2\xE4";   // GBK 海边日落
  const std::string sunrise = "\xBA\xA3\xB1\xDF\xC8\xD5\xB3\xF6";  // GBK 海边日出
  const std::string photos = "\xD5\xD5\xC6\xAC";                    // GBK 照片
  test::make_still((footage / (sunset + ".jpg")).native(), "testsrc=s=160x120");
  test::make_still((footage / (sunrise + ".jpg")).native(), "testsrc=s=160x120");
  test::make_still((footage / "caf\xE9.png").native(), "testsrc=s=160x120");  // Latin-1
  test::make_still((footage / photos / "IMG_7.jpg").native(), "testsrc=s=160x120");
  // "x\y.jpg" beside a folder "x": the rename must stay in footage.
  test::make_still((footage / "x\\y.jpg").native(), "testsrc=s=160x120");
  fs::create_directory(footage / "x");
  TempDir::write((footage / "x" / "keep.txt").native(), "not media");
  const auto before = snapshot(footage);

  Surface s(home, {{"TZ", "UTC"}});
  Json settings = s.call("load_settings")["value"];
  settings["ollamaEndpoint"] = fake.endpoint();
  settings["mediaTarget"] = "photos";
  settings["includeDate"] = false;
  settings["usePathPlace"] = false;
  settings["includeOriginal"] = true;
  ASSERT_EQ(s.call("save_settings", {{"settings", settings}})["ok"], true);

  // The page lists what scan gives and sends the records' paths back.
  const Json entries = s.call("scan", {{"paths", {footage.native()}}, {"mediaTarget", "photos"}});
  ASSERT_EQ(entries["value"].size(), 5u) << entries;
  std::set<std::string> names;
  Json paths = Json::array();
  for (const Json& e : entries["value"]) {
    names.insert(e["fileName"].get<std::string>());
    paths.push_back(e["path"]);
  }
  EXPECT_EQ(names, (std::set<std::string>{"海边日落.jpg", "海边日出.jpg", "café.png", "IMG_7.jpg",
                                          "x\\y.jpg"}));

  const Json analysed = s.call("analyze", {{"paths", paths}, {"settings", settings}});
  ASSERT_EQ(analysed["value"].size(), 5u) << analysed;
  for (const Json& r : analysed["value"]) {
    EXPECT_EQ(r["error"], nullptr) << r["fileName"];
    EXPECT_TRUE(names.count(r["fileName"].get<std::string>())) << r["fileName"];
  }

  // The preview shows the old names readably, as the list does.
  const Json preview = s.call("apply", {{"dryRun", true}})["value"];
  std::set<std::string> shown;
  for (const Json& r : preview["renamed"]) shown.insert(r["fromName"].get<std::string>());
  EXPECT_EQ(shown, names);

  const Json real = s.call("apply", {{"dryRun", false}})["value"];
  ASSERT_EQ(real["renamed"].size(), 5u) << real;
  EXPECT_TRUE(real["skipped"].empty()) << real;
  // New names are readable UTF-8 made from the readable old names; every file
  // stays in its own folder.
  const auto after = snapshot(footage);
  const std::set<std::string> expected = {
      "栈道_晚霞_海边日落.jpg", "栈道_晚霞_海边日出.jpg", "栈道_晚霞_café.png",
      photos + "/栈道_晚霞_IMG_7.jpg", "栈道_晚霞_xy.jpg", "x/keep.txt"};
  std::set<std::string> got;
  for (const auto& [name, bytes] : after) got.insert(name);
  EXPECT_EQ(got, expected);
  ASSERT_EQ(s.call("clear_session")["ok"], true);

  const Json undone = s.call("undo", {{"logPath", real["logPath"]}});
  EXPECT_EQ(undone["value"], 5) << undone;
  EXPECT_EQ(snapshot(footage), before);
}

}  // namespace
}  // namespace lumbra
