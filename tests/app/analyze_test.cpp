#include "app/core.h"
#include "app/settings.h"
#include "media/pipeline.h"

#include "contract/base64.h"
#include "contract/prompt.h"
#include "tests/support/barriers.h"
#include "tests/support/fake_nominatim.h"
#include "tests/support/fake_ollama.h"
#include "tests/support/fake_openai.h"
#include "tests/support/loopback_server.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiff_builder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>
#include <future>
#include <mutex>

namespace lumbra {
namespace {

namespace fs = std::filesystem;
using test::FakeOllama;
using test::FakeReply;
using test::TempDir;

struct RecordedEvents : EventSink {
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex);
    events.push_back(Json{{"event", event}, {"payload", payload}});
  }
  std::vector<Json> all() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::mutex mutex;
  std::vector<Json> events;
};

struct NoShell : ShellServices {
  std::vector<std::string> pick_paths(std::string_view) override { return {}; }
  std::optional<std::string> open_url(const std::string&) override { return std::nullopt; }
};

// The model's usual answer in these tests.
const char* const REPLY = R"({"content": "这张图显示古镇石桥流水", "location": "河边公园"})";

// `analyze` through the command table, against a fake Ollama and real ffmpeg.
class Analyze : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Dates are read in the local zone, fixed here for the whole process.
    ::setenv("TZ", "Asia/Shanghai", 1);
  }

  Analyze() {
    fake.set_default_generate(FakeReply::answer(REPLY));
    settings = settings_json();
  }

  Json settings_json() {
    Json s = Json::object();
    s["engine"] = "ollama";
    s["ollamaEndpoint"] = fake.endpoint() + "/";
    s["ollamaModel"] = "qwen2.5vl:7b";
    s["openaiModel"] = "qwen-vl-max";
    s["openaiBaseUrl"] = "https://api.openai.com/v1";
    s["openaiKey"] = "";
    s["frameCount"] = 4;
    s["includeDate"] = true;
    s["includeLocation"] = true;
    s["includeContent"] = true;
    s["includeOriginal"] = true;
    s["separator"] = "_";
    s["usePathPlace"] = true;
    s["useGpsGeocoding"] = false;
    s["mediaTarget"] = "both";
    s["autoCheckUpdate"] = false;
    s["stopAtContainers"] = false;
    return s;
  }

  Answer call(std::string_view name, const Json& arguments) {
    std::promise<Answer> answered;
    auto future = answered.get_future();
    dispatcher.dispatch(name, arguments, [&](Answer a) { answered.set_value(std::move(a)); });
    return future.get();
  }

  // A call left running: the page keeps several analyses in flight.
  std::future<Answer> start(std::string_view name, const Json& arguments) {
    auto answered = std::make_shared<std::promise<Answer>>();
    auto future = answered->get_future();
    dispatcher.dispatch(name, arguments, [answered](Answer a) { answered->set_value(std::move(a)); });
    return future;
  }

  Json analyze(const std::vector<std::string>& paths) {
    const Answer a = call("analyze", Json{{"paths", paths}, {"settings", settings}});
    EXPECT_TRUE(a.ok()) << a.error();
    return a.ok() ? a.value() : Json::array();
  }

  std::string exif_jpeg(const std::string& relative, const std::string& date) {
    const std::string path = test::make_still(home.str() + "/" + relative, "testsrc=s=800x600");
    test::run_exiftool({"-overwrite_original", "-DateTimeOriginal=" + date, path});
    return path;
  }

  TempDir home;
  test::EnvVar tmp{"TMPDIR", home.dir("tmp")};
  test::EnvVar cache{"XDG_CACHE_HOME", home.dir("cache")};
  FakeOllama fake;
  RecordedEvents events;
  NoShell shell;
  Core core{events, shell};
  Session& session = core.session();
  Dispatcher& dispatcher = core.dispatcher();
  Json settings;
};

TEST_F(Analyze, AFolderOfPhotosAndVideosBecomesProposals) {
  // Six folder levels are examined; the four above 旅行 are all generic words,
  // so the temporary folder above them never counts.
  const std::string trip = "工程/成片/导出/素材/旅行/2023-10 上里古镇";
  home.dir(trip);
  const std::string jpg = exif_jpeg(trip + "/DSC_0001.JPG", "2021:07:04 18:30:00");
  const std::string raw = home.file(
      trip + "/IMG_7.dng", test::raw_with_preview(test::still_bytes("testsrc=s=1616x1080"), 1616,
                                                  1080, {.date_time = "2022:01:02 03:04:05"}));
  const std::string clip =
      test::make_clip(home.str() + "/" + trip + "/A001.MOV", "testsrc=s=320x240:d=10:r=10",
                      {"-metadata", "creation_time=2023-05-01T02:20:30.000000Z"});
  home.file(trip + "/notes.txt");

  const Json results = analyze({home.str() + "/工程"});
  ASSERT_EQ(results.size(), 3u);

  const Json& video = results[0];
  EXPECT_EQ(video["path"], clip);
  EXPECT_EQ(video["index"], 0);
  EXPECT_EQ(video["kind"], "video");
  EXPECT_EQ(video["date"], "2023-05-01");  // 02:20 UTC is 10:20 in UTC+8
  EXPECT_EQ(video["frameCount"], 4);
  EXPECT_EQ(video["montageColumns"], 2);
  EXPECT_EQ(video["montageRows"], 2);
  EXPECT_EQ(video["montageNote"], "4 帧拼成 2×2");
  EXPECT_EQ(video["proposedName"], "2023-05-01_旅行_古镇石桥流水_A001");

  const Json& photo = results[1];
  EXPECT_EQ(photo["path"], jpg);
  EXPECT_EQ(photo["index"], 1);
  EXPECT_EQ(photo["date"], "2021-07-04");
  EXPECT_EQ(photo["pathPlace"], "旅行");
  EXPECT_EQ(photo["location"], "旅行");
  EXPECT_EQ(photo["locationSource"], "path");
  EXPECT_EQ(photo["content"], "古镇石桥流水");
  EXPECT_EQ(photo["proposedName"], "2021-07-04_旅行_古镇石桥流水_DSC_0001");
  EXPECT_EQ(photo["proposedFileName"], "2021-07-04_旅行_古镇石桥流水_DSC_0001.jpg");
  EXPECT_EQ(photo["frameCount"], 1);
  EXPECT_EQ(photo["montageNote"], "");
  EXPECT_EQ(photo["raw"], REPLY);
  EXPECT_TRUE(photo["error"].is_null());
  EXPECT_EQ(photo["changed"], true);

  const Json& rawfile = results[2];
  EXPECT_EQ(rawfile["path"], raw);
  EXPECT_EQ(rawfile["date"], "2022-01-02");
  EXPECT_EQ(rawfile["proposedName"], "2022-01-02_旅行_古镇石桥流水_IMG_7");

  // One request per file: the right prompt, one picture each, the schema.
  const auto requests = fake.requests("/api/generate");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body["prompt"], build_prompt(MediaKind::Video, 2, 2, 4));
  EXPECT_EQ(requests[1].body["prompt"], build_prompt(MediaKind::Photo, 1, 1, 1));
  for (const auto& r : requests) {
    EXPECT_EQ(r.body["model"], "qwen2.5vl:7b");
    EXPECT_EQ(r.body["images"].size(), 1u);
    EXPECT_EQ(r.body["options"]["num_ctx"], 4096);
    EXPECT_EQ(dump_compact(r.body["format"]), dump_compact(Json::parse(REPLY_SCHEMA)));
  }
  // The photo went to the model fitted into 1280 px; the RAW as its preview.
  const auto first_picture = base64_decode(requests[1].body["images"][0].get<std::string>());
  ASSERT_TRUE(first_picture);
  EXPECT_EQ(test::image_size(std::string(first_picture->begin(), first_picture->end())),
            (test::ImageSize{800, 600}));
  const auto raw_picture = base64_decode(requests[2].body["images"][0].get<std::string>());
  EXPECT_EQ(test::image_size(std::string(raw_picture->begin(), raw_picture->end())).width, 1280);

  // An event as each file starts, in order, counting the files finished by then
  // (the next one starts while the model looks at the last), then a last event.
  const auto progress = events.all();
  ASSERT_EQ(progress.size(), 4u);
  const std::vector<std::string> names = {"A001.MOV", "DSC_0001.JPG", "IMG_7.dng", ""};
  std::size_t done_before = 0;
  for (std::size_t i = 0; i < progress.size(); ++i) {
    const Json& p = progress[i]["payload"];
    EXPECT_EQ(p["name"], names[i]);
    EXPECT_EQ(p["total"], 3);
    EXPECT_EQ(p["phase"], "analyze");
    const std::size_t done = p["done"];
    EXPECT_TRUE(done >= done_before && done <= i) << dump_compact(p);
    done_before = done;
  }
  EXPECT_EQ(progress[3]["payload"]["done"], 3);

  // Only the video's montage is kept for the preview; no scratch folder is left.
  EXPECT_TRUE(call("preview_montage", {{"path", jpg}}).value().is_null());
  const std::string montage = call("preview_montage", {{"path", clip}}).value();
  EXPECT_TRUE(montage.starts_with("data:image/jpeg;base64,/9j/"));
  EXPECT_TRUE(fs::is_empty(home.path() / "tmp"));
}

TEST_F(Analyze, OllamaDownFailsEachFileButKeepsWhatWasRead) {
  const std::string clip = test::make_clip(home.str() + "/c.mp4", "testsrc=s=320x240:d=4:r=10",
                                           {"-metadata", "creation_time=2023-05-01T02:20:30Z"});
  fake.stop();
  const Json results = analyze({clip});
  ASSERT_EQ(results.size(), 1u);
  const Json& r = results[0];
  const std::string error = r["error"];
  EXPECT_TRUE(error.starts_with("无法连接 Ollama（" + fake.endpoint() + "）：")) << error;
  EXPECT_TRUE(
      error.ends_with("\n请确认已安装 Ollama 且正在运行（Linux 上用 systemctl start ollama "
                      "启动其系统服务，或运行 ollama serve）。"))
      << error;
  EXPECT_EQ(r["raw"], "");
  EXPECT_EQ(r["proposedName"], "");
  EXPECT_EQ(r["changed"], false);
  EXPECT_TRUE(r["pathPlace"].is_null());
  EXPECT_EQ(r["date"], "2023-05-01");
  EXPECT_EQ(r["frameCount"], 4);
  EXPECT_EQ(r["montageNote"], "4 帧拼成 2×2");
}

TEST_F(Analyze, FrameSettingIsClampedToOneToSix) {
  const std::string clip = test::make_clip(home.str() + "/c.mp4", "testsrc=s=320x240:d=6:r=10");
  const struct {
    int setting;
    int frames, columns, rows;
    const char* note;
  } cases[] = {{0, 1, 1, 1, ""}, {2, 2, 2, 1, "2 帧拼成 2×1"}, {9, 6, 3, 2, "6 帧拼成 3×2"}};
  for (const auto& c : cases) {
    settings["frameCount"] = c.setting;
    const Json r = analyze({clip})[0];
    EXPECT_EQ(r["frameCount"], c.frames) << c.setting;
    EXPECT_EQ(r["montageColumns"], c.columns) << c.setting;
    EXPECT_EQ(r["montageRows"], c.rows) << c.setting;
    EXPECT_EQ(r["montageNote"], c.note) << c.setting;
    EXPECT_EQ(fake.requests("/api/generate").back().body["prompt"],
              build_prompt(MediaKind::Video, c.columns, c.rows, c.frames));
  }
  // The single frame of setting 0 is no montage: nothing kept for the preview.
  const std::string other = test::make_clip(home.str() + "/d.mp4", "testsrc=s=320x240:d=2:r=10");
  settings["frameCount"] = 0;
  analyze({other});
  EXPECT_TRUE(call("preview_montage", {{"path", other}}).value().is_null());
}

TEST_F(Analyze, FilesThatCannotBeReadFailAloneAndTheRunGoesOn) {
  const std::string bad_photo = home.file("a/bad.jpg", "not a picture");
  const std::string bad_video = home.file("a/bad.mp4", "not a video");
  const std::string good = test::make_still(home.str() + "/a/good.png", "testsrc=s=64x48");
  const Json results = analyze({home.str() + "/a"});
  ASSERT_EQ(results.size(), 3u);
  const std::string photo_error = results[0]["error"];
  EXPECT_TRUE(photo_error.starts_with(
      "无法解码这张照片（格式不支持、文件损坏或缺少读取权限）：ffmpeg 退出码 "))
      << photo_error;
  EXPECT_EQ(results[0]["date"], "");
  EXPECT_EQ(results[0]["frameCount"], 0);
  EXPECT_EQ(results[1]["error"], "无法读取视频时长（编码不支持或文件损坏）");
  EXPECT_TRUE(results[2]["error"].is_null());
  EXPECT_EQ(results[2]["fileName"], "good.png");
  EXPECT_EQ(fake.requests("/api/generate").size(), 1u);  // failed files never reach the model
}

TEST_F(Analyze, NothingToAnalyzeIsACommandError) {
  const std::string clip = home.file("x.mp4");
  settings["mediaTarget"] = "photos";
  const Answer a =
      call("analyze", Json{{"paths", {clip, home.file("y.txt")}}, {"settings", settings}});
  EXPECT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "没有找到可处理的素材。检查路径与「处理对象」设置。");
  EXPECT_TRUE(events.all().empty());
}

TEST_F(Analyze, ReanalysisReplacesTheStoredItemAndAnEditedNameWithIt) {
  const std::string a = test::make_still(home.str() + "/p/a.png", "testsrc=s=64x48");
  const std::string b = test::make_still(home.str() + "/p/b.png", "testsrc=s=64x48");
  analyze({a, b});
  call("set_proposed_name", {{"path", b}, {"name", "我改的"}});
  fake.push_generate(FakeReply::answer(R"({"content": "海边日落", "location": ""})"));
  const Json again = analyze({b});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["index"], 1);
  EXPECT_EQ(again[0]["content"], "海边日落");
  EXPECT_EQ(session.size(), 2u);
}

TEST_F(Analyze, NameRulesDecideChanged) {
  settings["includeDate"] = false;
  settings["includeLocation"] = false;
  settings["includeOriginal"] = false;
  settings["usePathPlace"] = false;
  fake.set_default_generate(FakeReply::answer(R"({"content": "海边", "location": "海滩"})"));
  const std::string same = test::make_clip(home.str() + "/海边.mp4", "testsrc=s=64x48:d=2:r=5");
  const std::string upper = test::make_clip(home.str() + "/u/海边.MP4", "testsrc=s=64x48:d=2:r=5");
  const Json results = analyze({same, upper});  // "u" sorts before "海边.mp4"
  EXPECT_EQ(results[1]["path"], same);
  EXPECT_EQ(results[1]["proposedFileName"], "海边.mp4");
  EXPECT_EQ(results[1]["changed"], false);
  EXPECT_EQ(results[0]["proposedFileName"], "海边.mp4");
  EXPECT_EQ(results[0]["changed"], true);
  EXPECT_EQ(results[0]["location"], "海滩");
  EXPECT_EQ(results[0]["locationSource"], "model");
  EXPECT_TRUE(results[0]["pathPlace"].is_null());
}

// What a rename would write against the name's bytes: a GBK name reads as the
// proposal does, yet renaming it gives it other bytes.
TEST_F(Analyze, ChangedComparesWithTheNameAsItIsOnDisk) {
  test::EnvVar config_home("XDG_CONFIG_HOME", home.str() + "/config");
  settings["includeDate"] = false;
  settings["includeLocation"] = false;
  settings["includeOriginal"] = false;
  settings["usePathPlace"] = false;
  fake.set_default_generate(FakeReply::answer(R"({"content": "海边", "location": ""})"));
  test::make_still(home.str() + "/g/\xBA\xA3\xB1\xDF.jpg", "testsrc=s=64x48");  // GBK 海边
  const std::string utf8 = test::make_still(home.str() + "/u/海边.jpg", "testsrc=s=64x48");
  const Json results = analyze({home.str() + "/g", utf8});
  ASSERT_EQ(results.size(), 2u);
  const Json& gbk = results[0];
  EXPECT_EQ(gbk["fileName"], "海边.jpg");
  EXPECT_EQ(gbk["proposedFileName"], "海边.jpg");
  EXPECT_EQ(gbk["changed"], true);
  EXPECT_EQ(results[1]["changed"], false);

  // The rename preview agrees: the GBK name is renamed, the UTF-8 one is not.
  const Answer preview = call("apply", Json{{"dryRun", true}});
  ASSERT_TRUE(preview.ok()) << preview.error();
  ASSERT_EQ(preview.value()["renamed"].size(), 1u) << dump_compact(preview.value());
  EXPECT_EQ(preview.value()["renamed"][0]["from"], gbk["path"]);
}

// The system would end such a path at the NUL and read the file before it.
TEST_F(Analyze, APathHoldingANulIsRefusedBeforeAnythingReadsIt) {
  const std::string photo = exif_jpeg("z/b.jpg", "2021:07:04 18:30:00");
  const std::string cut = photo + std::string("\0.png", 5);
  const Json results = analyze({cut, photo});
  ASSERT_EQ(results.size(), 2u);
  const Json& refused = results[0]["path"] == cut ? results[0] : results[1];
  const Json& read = results[0]["path"] == cut ? results[1] : results[0];
  EXPECT_EQ(refused["path"], cut);
  EXPECT_EQ(refused["error"], "路径含有空字符，无法交给文件系统");
  EXPECT_EQ(refused["date"], "");
  EXPECT_EQ(refused["frameCount"], 0);
  EXPECT_TRUE(read["error"].is_null()) << read["error"];
  EXPECT_EQ(read["date"], "2021-07-04");
  EXPECT_EQ(fake.requests("/api/generate").size(), 1u);
}

TEST_F(Analyze, OtherPhotoFormatsAreDecodedDirectly) {
  // A TIFF made by ffmpeg is a container without a JPEG preview: decoded directly.
  const std::string webp = test::make_still(home.str() + "/f/a.webp", "testsrc=s=2000x1000");
  const std::string tiff = test::make_still(home.str() + "/f/b.tif", "testsrc=s=300x200");
  const Json results = analyze({home.str() + "/f"});
  ASSERT_EQ(results.size(), 2u);
  for (const Json& r : results) EXPECT_TRUE(r["error"].is_null()) << r["error"];
  const auto requests = fake.requests("/api/generate");
  const auto sent = [&](std::size_t i) {
    const auto bytes = base64_decode(requests[i].body["images"][0].get<std::string>());
    return test::image_size(std::string(bytes->begin(), bytes->end()));
  };
  EXPECT_EQ(sent(0), (test::ImageSize{1280, 640}));
  EXPECT_EQ(sent(1), (test::ImageSize{300, 200}));
}

TEST_F(Analyze, AGarbledOrSlowAnswerEndsOnlyThatFile) {
  const std::vector<MediaFile> files = {
      {test::make_still(home.str() + "/g/1.png", "testsrc=s=64x48"), MediaKind::Photo},
      {test::make_still(home.str() + "/g/2.png", "testsrc=s=64x48"), MediaKind::Photo},
      {test::make_still(home.str() + "/g/3.png", "testsrc=s=64x48"), MediaKind::Photo}};
  fake.push_generate(FakeReply::raw(200, "<html>proxy error</html>", "text/html"));
  fake.push_generate(FakeReply::answer("{}").held());  // never answered in time
  const OllamaConfig config{fake.endpoint(), "qwen2.5vl:7b", 1};
  ModelGate gate;
  const auto results = analyze_files(files, settings_from_json(settings).value.value(), config,
                                     [](std::size_t, std::size_t, const std::string&) {}, gate, {});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].error->starts_with("无法解析 /api/generate 响应：")) << *results[0].error;
  EXPECT_EQ(*results[1].error,
            "请求超时（1 秒）。首次加载视觉模型会比较慢，可调大超时或改用更小的模型。");
  EXPECT_FALSE(results[2].error) << *results[2].error;
  EXPECT_EQ(results[2].content, "古镇石桥流水");
}

TEST_F(Analyze, TheOpenAiEngineAnalysesAPhotoAndAClipAsOllamaDoes) {
  test::FakeOpenAi service({"vl-model"});
  service.require_key("sk-local");
  service.set_default_chat(test::OpenAiReply::answer(REPLY));
  const std::string jpg = exif_jpeg("o/DSC_0001.JPG", "2021:07:04 18:30:00");
  const std::string clip = test::make_clip(home.str() + "/o/A001.MOV", "testsrc=s=320x240:d=4:r=10");
  settings["engine"] = "openai";
  settings["openaiBaseUrl"] = service.base_url();
  settings["openaiModel"] = "vl-model";
  settings["openaiKey"] = "sk-local";
  settings["usePathPlace"] = false;
  const Json results = analyze({jpg, clip});
  ASSERT_EQ(results.size(), 2u);
  for (const Json& r : results) EXPECT_TRUE(r["error"].is_null()) << r["error"];
  ASSERT_EQ(results[0]["path"], clip);  // in name order
  EXPECT_EQ(results[0]["montageNote"], "4 帧拼成 2×2");
  EXPECT_EQ(results[1]["proposedName"], "2021-07-04_河边公园_古镇石桥流水_DSC_0001");
  EXPECT_TRUE(fake.requests("/api/generate").empty());
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].authorization, "Bearer sk-local");

  // The models of the service, with the saved key when none is typed.
  test::EnvVar config_home("XDG_CONFIG_HOME", home.str() + "/config");
  test::EnvVar data_home("XDG_DATA_HOME", home.str() + "/data");
  ASSERT_TRUE(call("save_settings", Json{{"settings", settings}}).ok());
  const Answer listed = call("openai_models", Json{{"baseUrl", service.base_url()}, {"key", ""}});
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(listed.value(), Json::array({"vl-model"}));
}

TEST_F(Analyze, ARawBesideItsJpegIsNamedAfterItWithOneModelRequest) {
  const std::string jpg = exif_jpeg("r/IMG_0001.JPG", "2021:07:04 18:30:00");
  const std::string raw = home.file(
      "r/IMG_0001.dng", test::raw_with_preview(test::still_bytes("testsrc=s=1616x1080"), 1616,
                                               1080, {.date_time = "2021:07:04 18:30:00"}));
  const std::string lone = home.file(
      "r/IMG_0002.dng", test::raw_with_preview(test::still_bytes("testsrc=s=1616x1080"), 1616,
                                               1080, {.date_time = "2022:01:02 03:04:05"}));
  // A picture whose raw is not in the call is analysed as usual.
  const Json results = analyze({jpg, raw, lone});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(fake.requests("/api/generate").size(), 2u);
  const Json& follower = results[1];
  EXPECT_EQ(follower["path"], raw);
  EXPECT_EQ(follower["follows"], jpg);
  EXPECT_EQ(follower["date"], "2021-07-04");
  EXPECT_EQ(follower["content"], results[0]["content"]);
  EXPECT_EQ(follower["proposedName"], results[0]["proposedName"]);
  EXPECT_EQ(follower["proposedFileName"],
            results[0]["proposedName"].get<std::string>() + ".dng");
  EXPECT_TRUE(results[0]["follows"].is_null());
  EXPECT_TRUE(results[2]["follows"].is_null());
  EXPECT_EQ(results[2]["date"], "2022-01-02");

  // One event for each file, the raw that followed included, then the last.
  const auto progress = events.all();
  ASSERT_EQ(progress.size(), 4u);
  std::multiset<std::string> named;
  for (std::size_t i = 0; i < 3; ++i) {
    named.insert(progress[i]["payload"]["name"].get<std::string>());
    EXPECT_EQ(progress[i]["payload"]["total"], 3);
    EXPECT_LT(progress[i]["payload"]["done"].get<std::size_t>(), 3u);
  }
  EXPECT_EQ(named, (std::multiset<std::string>{"IMG_0001.JPG", "IMG_0001.dng", "IMG_0002.dng"}));
  EXPECT_EQ(progress[3]["payload"],
            (Json{{"done", 3}, {"total", 3}, {"name", ""}, {"phase", "analyze"}}));

  // Off, each goes to the model.
  settings["pairRawJpeg"] = false;
  const Json apart = analyze({jpg, raw});
  EXPECT_TRUE(apart[1]["follows"].is_null());
  EXPECT_EQ(fake.requests("/api/generate").size(), 4u);
}

// Names alone say little: two cameras, or one whose counter ran round, write
// the same names into one folder, and a picture says nothing of another
// shot's raw. Only the time both record, to the second, makes them one shot.
TEST_F(Analyze, ARawFollowsAPictureOfItsNameOnlyWhenBothRecordTheSameSecond) {
  const std::string taken = "2021:07:04 18:30:00";
  const struct {
    std::string folder, picture, picture_time, raw, raw_time;
    bool pair;
  } cases[] = {
      {"same", "IMG_0001.JPG", taken, "IMG_0001.dng", taken, true},
      {"apart", "IMG_0001.JPG", taken, "IMG_0001.dng", "2021:07:04 18:30:01", false},
      {"other-year", "IMG_0001.JPG", taken, "IMG_0001.dng", "2023:07:04 18:30:00", false},
      {"picture-untimed", "IMG_0001.JPG", "", "IMG_0001.dng", taken, false},
      {"raw-untimed", "IMG_0001.JPG", taken, "IMG_0001.dng", "", false},
      // Made together on this disk, so their file times agree: that says nothing.
      {"both-untimed", "IMG_0001.JPG", "", "IMG_0001.dng", "", false},
      // Unpacked from a Windows archive: "\" is part of each name, the stems differ.
      {"archive", "DCIM\\100CANON\\IMG_0001.JPG", taken, "DCIM\\101CANON\\IMG_0001.dng", taken,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string relative = c.folder + "/" + c.picture;
    const std::string picture =
        c.picture_time.empty() ? test::make_still(home.str() + "/" + relative, "testsrc=s=320x240")
                               : exif_jpeg(relative, c.picture_time);
    const std::string raw =
        home.file(c.folder + "/" + c.raw,
                  test::raw_with_preview(test::still_bytes("testsrc=s=1616x1080"), 1616, 1080,
                                         {.date_time = c.raw_time}));
    const std::size_t asked_before = fake.requests("/api/generate").size();
    const Json results = analyze({picture, raw});
    ASSERT_EQ(results.size(), 2u);
    const Json& r = results[0]["path"] == raw ? results[0] : results[1];
    for (const Json& each : results) EXPECT_TRUE(each["error"].is_null()) << each["error"];
    EXPECT_EQ(fake.requests("/api/generate").size() - asked_before, c.pair ? 1u : 2u);
    if (c.pair) {
      EXPECT_EQ(r["follows"], picture);
    } else {
      EXPECT_TRUE(r["follows"].is_null());
      if (!c.raw_time.empty()) {
        EXPECT_EQ(r["date"], c.raw_time.substr(0, 4) + "-07-04");
      }
    }
  }
}

// Real camera files: the picture and the raw of one name come from two cameras
// three years apart.
TEST_F(Analyze, TwoCamerasFilesOfOneNameAreEachAnalysed) {
  const fs::path samples = fs::path(LUMBRA_FIXTURES_DIR) / "camera-samples";
  home.dir("n");
  fs::copy_file(samples / "Nikon.jpg", home.path() / "n/DSC_0001.JPG");
  fs::copy_file(samples / "Nikon.nef", home.path() / "n/DSC_0001.NEF");
  const Json results = analyze({home.str() + "/n"});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["fileName"], "DSC_0001.JPG");
  EXPECT_EQ(results[0]["date"], "2001-08-01");
  EXPECT_EQ(results[1]["fileName"], "DSC_0001.NEF");
  EXPECT_TRUE(results[1]["follows"].is_null());
  EXPECT_EQ(results[1]["date"], "2004-06-09");
  EXPECT_EQ(fake.requests("/api/generate").size(), 2u);
}

// The picture's header segments, its EXIF among them, and no picture after them.
std::string picture_cut_after_header(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(jpeg.at(i)); };
  std::size_t at = 2;  // after the start marker
  while (byte(at) == 0xFF && (byte(at + 1) & 0xF0) == 0xE0)
    at += 2 + (byte(at + 2) << 8 | byte(at + 3));
  return jpeg.substr(0, at) + "not a picture";
}

TEST_F(Analyze, ARawWhosePictureFailsIsAnalysedOnItsOwn) {
  // Taken together, but the picture is damaged past its EXIF.
  const std::string jpg = exif_jpeg("q/IMG_0001.JPG", "2022:01:02 03:04:05");
  TempDir::write(jpg, picture_cut_after_header(jpg));
  const std::string raw = home.file(
      "q/IMG_0001.CR2", test::raw_with_preview(test::still_bytes("testsrc=s=1616x1080"), 1616,
                                               1080, {.date_time = "2022:01:02 03:04:05"}));
  const Json results = analyze({jpg, raw});
  ASSERT_EQ(results.size(), 2u);
  ASSERT_EQ(results[0]["path"], raw);  // in name order
  EXPECT_FALSE(results[1]["error"].is_null());
  EXPECT_TRUE(results[0]["error"].is_null()) << results[0]["error"];
  EXPECT_TRUE(results[0]["follows"].is_null());
  EXPECT_EQ(results[0]["date"], "2022-01-02");
  EXPECT_EQ(fake.requests("/api/generate").size(), 1u);
}

// The page presses "停止分析" while its calls are still on their way: a stop
// reaches every call already accepted, even one whose task has not started.
TEST_F(Analyze, AStopRightAfterTheCallReachesIt) {
  const std::string photo = test::make_still(home.str() + "/s/a.png", "testsrc=s=64x48");
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    auto pending = start("analyze", Json{{"paths", {photo}}, {"settings", settings}});
    const Answer stopped = call("cancel_analysis", Json::object());
    ASSERT_TRUE(stopped.ok()) << stopped.error();
    EXPECT_EQ(stopped.value(), 1);
    const Answer a = pending.get();
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), "分析已取消");
  }
  EXPECT_TRUE(fake.requests("/api/generate").empty());
  EXPECT_EQ(session.size(), 0u);
  EXPECT_EQ(call("cancel_analysis", Json::object()).value(), 0);
}

// The child processes of every thread of this process.
std::vector<std::string> child_processes() {
  std::vector<std::string> children;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    std::string pid;
    while (in >> pid) children.push_back(pid);
  }
  return children;
}

// A call's answer; a failure after a minute instead of a hang when none comes.
Answer answer_of(std::future<Answer>& call) {
  if (call.wait_for(std::chrono::minutes(1)) != std::future_status::ready)
    return Answer::error("no answer within a minute");
  return call.get();
}

TEST_F(Analyze, ParallelRequestsBoundTheModelRequestsInFlight) {
  std::vector<std::string> photos;
  for (int i = 0; i < 6; ++i)
    photos.push_back(test::make_still(home.str() + fmt::format("/p/{}.png", i), "testsrc=s=64x48"));
  const Slots& model = core.analyses().gate().model();
  for (std::uint32_t parallel : {1u, 3u}) {
    SCOPED_TRACE(parallel);
    settings["parallelRequests"] = parallel;
    fake.set_default_generate(FakeReply::answer(REPLY));
    const Json batch = analyze({home.str() + "/p"});
    ASSERT_EQ(batch.size(), 6u);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      EXPECT_EQ(batch[i]["fileName"], fmt::format("{}.png", i));  // in order, whatever finished first
      EXPECT_TRUE(batch[i]["error"].is_null()) << batch[i]["error"];
    }

    // The page's way: one file per call, all at once. The model keeps its replies
    // until the gate is full: `parallel` requests with the model and as many files
    // prepared and waiting for a turn (six files are never fewer).
    fake.reset_peaks();
    fake.set_default_generate(FakeReply::answer(REPLY).held());
    std::vector<std::future<Answer>> calls;
    for (const auto& photo : photos)
      calls.push_back(start("analyze", Json{{"paths", {photo}}, {"settings", settings}}));
    ASSERT_TRUE(fake.await_open(parallel));
    ASSERT_TRUE(test::eventually([&] { return model.waiting() == parallel; }));
    EXPECT_EQ(fake.load().open, parallel);
    fake.set_default_generate(FakeReply::answer(REPLY));
    fake.release_held();
    for (auto& c : calls) EXPECT_TRUE(answer_of(c).ok());
    EXPECT_EQ(fake.load().peak_open, parallel);
  }
}

TEST_F(Analyze, AStopEndsEveryAnalysisAtOnceAndLeavesNothingBehind) {
  const std::string clip = test::make_clip(home.str() + "/v/a.mp4", "testsrc=s=320x240:d=4:r=10");
  std::vector<std::string> photos;
  for (int i = 0; i < 3; ++i)
    photos.push_back(test::make_still(home.str() + fmt::format("/p/{}.png", i), "testsrc=s=64x48"));
  settings["parallelRequests"] = 1;
  fake.set_default_generate(FakeReply::answer(REPLY).held());
  // One file with the model, one prepared and waiting for it, three calls waiting
  // to prepare one (a batch of three takes two workers: one more than the gate).
  std::vector<std::future<Answer>> calls;
  calls.push_back(start("analyze", Json{{"paths", {clip}}, {"settings", settings}}));
  ASSERT_TRUE(fake.await_open(1));
  for (const auto& photo : photos)
    calls.push_back(start("analyze", Json{{"paths", {photo}}, {"settings", settings}}));
  calls.push_back(start("analyze", Json{{"paths", photos}, {"settings", settings}}));
  ModelGate& gate = core.analyses().gate();
  ASSERT_TRUE(test::eventually(
      [&] { return gate.model().waiting() == 1 && gate.preparation().waiting() == 4; }));
  EXPECT_EQ(test::connections_to(fake.port()), 1u);

  const Answer stopped = call("cancel_analysis", Json::object());
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(stopped.value(), 5);
  // The model never answers: every call ends because it was stopped.
  for (auto& c : calls) {
    const Answer a = answer_of(c);
    EXPECT_FALSE(a.ok());
    EXPECT_EQ(a.error(), "分析已取消");
  }
  EXPECT_EQ(test::connections_to(fake.port()), 0u);
  EXPECT_TRUE(child_processes().empty());
  EXPECT_TRUE(fs::is_empty(home.path() / "tmp"));
  EXPECT_EQ(session.size(), 0u);  // nothing of a stopped run is kept
  EXPECT_EQ(call("cancel_analysis", Json::object()).value(), 0);

  // The stop was for those runs only: the next one goes through.
  fake.set_default_generate(FakeReply::answer(REPLY));
  const Json again = analyze({photos[0]});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0]["error"].is_null()) << again[0]["error"];
}

// Ticking the option: phone photos and clips get the place their coordinates
// name, one request per place; the folder's own name still comes first and
// sends nothing; a failed lookup leaves the file analysed with a note.
TEST_F(Analyze, GpsCoordinatesNameThePlaceWhenTheOptionIsOn) {
  test::EnvVar own_home{"HOME", home.str()};
  const GeoPoint shenzhen{22.543, 114.0579}, paris{48.8566, 2.3522};
  test::FakeNominatim geocoder;
  geocoder.answer_at(shenzhen, test::NominatimReply::place(
                                   {{"suburb", "南山区"}, {"city", "深圳市"}, {"country_code", "cn"}}));
  geocoder.answer_at(paris, test::NominatimReply::failure(500));
  const auto tagged = [&](const std::string& relative, const GeoPoint& p) {
    const std::string path = test::make_still(home.str() + "/" + relative, "testsrc=s=320x240");
    test::run_exiftool({"-q", "-m", "-overwrite_original", fmt::format("-GPSLatitude={}", p.lat),
                        fmt::format("-GPSLatitudeRef={}", p.lat),
                        fmt::format("-GPSLongitude={}", p.lon),
                        fmt::format("-GPSLongitudeRef={}", p.lon), path});
    return path;
  };
  const std::string a = tagged("素材/照片/IMG_0001.JPG", shenzhen);
  const std::string b = tagged("素材/照片/IMG_0002.JPG", shenzhen);
  const std::string clip = test::make_clip(home.str() + "/素材/照片/IMG_0003.MP4",
                                           "testsrc=s=64x48:d=1:r=5",
                                           {"-metadata", "location=+22.5430+114.0579/"});
  const std::string drone = test::make_clip(home.str() + "/素材/无人机/DJI_0004.MP4",
                                            "testsrc=s=64x48:d=1:r=5");
  std::ofstream(home.str() + "/素材/无人机/DJI_0004.SRT")
      << "1\n00:00:00,000 --> 00:00:00,033\n[latitude: 48.856600] [longitude: 2.352200]\n\n";
  const std::string named = tagged("上里古镇/IMG_0005.JPG", GeoPoint{30.1, 103.1});

  settings["useGpsGeocoding"] = true;
  settings["geocoderUrl"] = geocoder.url();
  Json results = analyze({a, b, clip, drone, named});
  ASSERT_EQ(results.size(), 5u);
  const auto of = [&](const std::string& path) {
    for (const Json& r : results)
      if (r["path"] == path) return r;
    ADD_FAILURE() << "no result for " << path;
    return Json();
  };
  for (const std::string& path : {a, b, clip}) {
    EXPECT_EQ(of(path)["location"], "南山区") << path;
    EXPECT_EQ(of(path)["locationSource"], "gps") << path;
    EXPECT_EQ(of(path)["gpsNote"], "") << path;
  }
  EXPECT_NEAR(of(clip)["gps"]["lat"].get<double>(), 22.543, 1e-6);
  EXPECT_EQ(of(drone)["location"], "河边公园") << "the model's place";
  EXPECT_EQ(of(drone)["locationSource"], "model");
  EXPECT_EQ(of(drone)["gpsNote"], "GPS 反查没成功：反查服务答复出错（HTTP 500）");
  EXPECT_EQ(of(drone)["error"], nullptr);
  EXPECT_EQ(of(named)["location"], "上里古镇");
  EXPECT_EQ(of(named)["locationSource"], "path");

  // Shenzhen once for three files, Paris once; the named folder's point never.
  auto requests = geocoder.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_FALSE(r.query.at("lat").starts_with("30.")) << r.query.at("lat");
    ASSERT_TRUE(r.user_agent);
    EXPECT_TRUE(r.user_agent->starts_with("Lumbra/")) << *r.user_agent;
  }

  // Again: the place is known, nothing is sent. With the option off the
  // coordinates are only shown.
  results = analyze({a});
  EXPECT_EQ(results[0]["locationSource"], "gps");
  settings["useGpsGeocoding"] = false;
  results = analyze({tagged("素材/照片/IMG_0006.JPG", GeoPoint{31.2304, 121.4737})});
  EXPECT_EQ(results[0]["locationSource"], "model");
  EXPECT_NEAR(results[0]["gps"]["lon"].get<double>(), 121.4737, 1e-6);
  EXPECT_EQ(geocoder.requests().size(), 2u);
}

}  // namespace
}  // namespace lumbra
