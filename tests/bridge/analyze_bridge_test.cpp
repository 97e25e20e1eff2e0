// The analysis as the page drives it: a real lumbra-bridge process, real
// ffmpeg (or a wrapper that breaks one step of it), and a fake Ollama.

#include "contract/prompt.h"
#include "tests/support/fake_ollama.h"
#include "tests/support/fake_openai.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiff_builder.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>

#include <condition_variable>
#include <thread>

namespace lumbra {
namespace {

using test::FakeOllama;
using test::FakeReply;
using test::TempDir;

// Turns every name part on with the underscore separator, and turns place lookup from paths and
// GPS off. A proposed name then reads date_location_content_original, with the location taken from
// the model. frames sets how many frames are taken from each clip.
Json settings_for(const std::string& endpoint, int frames) {
  return Json{{"engine", "ollama"},
              {"ollamaEndpoint", endpoint},
              {"ollamaModel", "qwen2.5vl:7b"},
              {"openaiModel", "qwen-vl-max"},
              {"openaiBaseUrl", "https://api.openai.com/v1"},
              {"openaiKey", ""},
              {"frameCount", frames},
              {"includeDate", true},
              {"includeLocation", true},
              {"includeContent", true},
              {"includeOriginal", true},
              {"separator", "_"},
              {"usePathPlace", false},
              {"useGpsGeocoding", false},
              {"mediaTarget", "both"},
              {"autoCheckUpdate", false}};  // stopAtContainers may be left out
}

// A bridge whose ffmpeg is the given one (or none), with private folders.
struct BridgeRun {
  // Every bridge runs in the Asia/Shanghai time zone so clip dates shift by a known eight hours.
  // The ffmpeg argument is passed as LUMBRA_FFMPEG. The default PATH holds only system folders.
  explicit BridgeRun(const TempDir& home, std::optional<std::string> ffmpeg,
                     std::string path = "/usr/bin:/bin")
      : bridge(test::private_homes(
            home, {{"TZ", "Asia/Shanghai"}, {"PATH", path}, {"LUMBRA_FFMPEG", ffmpeg}})),
        client("127.0.0.1", bridge.port) {
    // Analysis runs inside a single /invoke request, ffmpeg and model calls included, so the read
    // timeout is long.
    client.set_read_timeout(120, 0);
  }

  // Posts an analyze command with the token, as the page does. A transport failure or a non-200
  // status is recorded as a test failure, and a missing response yields an empty Json so later
  // checks fail instead of crashing.
  Json analyze(const std::vector<std::string>& paths, const Json& settings) {
    const Json call = {{"cmd", "analyze"}, {"args", {{"paths", paths}, {"settings", settings}}}};
    auto res = client.Post("/invoke", {{"X-Lumbra-Token", bridge.token}}, dump_compact(call),
                           "application/json");
    EXPECT_TRUE(res && res->status == 200);
    return res ? Json::parse(res->body) : Json();
  }

  test::Bridge bridge;
  httplib::Client client;
};

// Writes a shell script that stands in for ffmpeg. It walks the arguments pairing each one with
// the one before it, and exits 7 if a pair matches the case pattern refuse; otherwise it runs
// /usr/bin/ffmpeg with the same arguments. For example, "*-filter_complex" rejects any call that
// uses that option, while "-ss 3.000" rejects only the seek to 3 s. The chmod makes the script
// runnable.
std::string wrapper(const TempDir& t, const std::string& name, const std::string& refuse) {
  const std::string path = t.file(name,
                                  "#!/bin/sh\n"
                                  "prev=\n"
                                  "for a in \"$@\"; do\n"
                                  "  case \"$prev $a\" in " +
                                      refuse +
                                      ") exit 7;; esac\n"
                                      "  prev=$a\n"
                                      "done\n"
                                      "exec /usr/bin/ffmpeg \"$@\"\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(AnalyzeThroughBridge, ProgressEventsAndProposals) {
  TempDir home;
  FakeOllama fake;
  // Every generate call gets this same answer, so both files receive the same content and
  // location.
  fake.set_default_generate(FakeReply::answer(R"({"content":"古镇石桥","location":"河边公园"})"));
  home.dir("clips");
  test::make_still(home.str() + "/clips/b.png", "testsrc=s=640x480");
  // 17:20:30Z becomes 01:20 the next day in UTC+8, which is where the 2023-05-02 prefix comes
  // from.
  test::make_clip(home.str() + "/clips/a.mp4", "testsrc=s=320x240:d=6:r=10",
                  {"-metadata", "creation_time=2023-05-01T17:20:30Z"});
  BridgeRun run(home, std::nullopt);

  std::mutex m;
  std::condition_variable cv;
  std::string stream;
  httplib::Client listener("127.0.0.1", run.bridge.port);
  listener.set_read_timeout(120, 0);
  bool done = false;
  // Holds the event stream open and appends each chunk under the mutex, waking any waiter. Once
  // done is set, the next chunk makes the callback return false, and that ends the Get.
  std::thread reader([&] {
    listener.Get("/events?token=" + run.bridge.token, [&](const char* d, std::size_t n) {
      std::lock_guard lock(m);
      stream.append(d, n);
      cv.notify_all();
      return !done;
    });
  });
  {
    std::unique_lock lock(m);
    // Waiting for the connect comment ensures the listener is registered before analysis starts,
    // so no early progress event is missed.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(1),
                            [&] { return stream.find(": connected") != std::string::npos; }));
  }

  const Json answer = run.analyze({home.str() + "/clips"}, settings_for(fake.endpoint(), 3));
  ASSERT_EQ(answer["ok"], true) << answer;
  const Json& results = answer["value"];
  // Results come back in name order, so a.mp4 comes before b.png.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["proposedName"],
            "2023-05-02_河边公园_古镇石桥_a");  // 01:20 next day in UTC+8
  // Three frames need a 2×2 grid, which leaves one cell empty.
  EXPECT_EQ(results[0]["montageNote"], "3 帧拼成 2×2");
  EXPECT_EQ(results[1]["fileName"], "b.png");
  // Place lookup from paths and GPS is off, so the location must come from the model's answer.
  EXPECT_EQ(results[1]["locationSource"], "model");

  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::minutes(1), [&] {
      // The last progress event has done equal to total and an empty name. Once it appears, all
      // earlier events are in the stream.
      return stream.find(R"("done":2,"total":2,"name":"")") != std::string::npos;
    }));
    // The first event for a.mp4 must report done 0 because nothing has finished yet.
    EXPECT_NE(stream.find("event: analyze:progress\ndata: "
                          R"({"done":0,"total":2,"name":"a.mp4","phase":"analyze"})"),
              std::string::npos)
        << stream;
    // b.png may start while the model still looks at a.mp4.
    EXPECT_NE(stream.find(R"("total":2,"name":"b.png","phase":"analyze"})"), std::string::npos);
    // The reader only sees done when its next chunk arrives, which is why one more event is
    // emitted below.
    done = true;
  }
  // This extra frame wakes the callback, which then returns false so that join can finish.
  run.client.Post("/test/emit", {{"X-Lumbra-Token", run.bridge.token}}, R"({"event":"bye"})",
                  "application/json");
  reader.join();
}

// The second engine does the same job: one chat request per file, the pictures as
// data addresses, the key as a bearer token, and the same proposals.
TEST(AnalyzeThroughBridge, OpenAiCompatibleEngine) {
  TempDir home;
  // The fake offers two models. The checks below confirm that the configured qwen-vl-max is the
  // one requested.
  test::FakeOpenAi fake({"other-model", "qwen-vl-max"});
  // Any other key is answered with 401 Unauthorized.
  fake.require_key("sk-local");
  fake.set_default_chat(
      test::OpenAiReply::answer("```json\n{\"content\":\"古镇石桥\",\"location\":\"河边公园\"}\n```"));
  home.dir("clips");
  test::make_still(home.str() + "/clips/b.png", "testsrc=s=640x480");
  test::make_clip(home.str() + "/clips/a.mp4", "testsrc=s=320x240:d=6:r=10",
                  {"-metadata", "creation_time=2023-05-01T17:20:30Z"});
  BridgeRun run(home, std::nullopt);

  // Nothing listens on port 9, so any request sent to Ollama would fail the test.
  Json settings = settings_for("http://127.0.0.1:9", 3);  // Ollama is never asked
  settings["engine"] = "openai";
  settings["openaiBaseUrl"] = fake.base_url();
  settings["openaiKey"] = "sk-local";
  const Json answer = run.analyze({home.str() + "/clips"}, settings);
  ASSERT_EQ(answer["ok"], true) << answer;
  const Json& results = answer["value"];
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["proposedName"], "2023-05-02_河边公园_古镇石桥_a");
  EXPECT_EQ(results[0]["montageNote"], "3 帧拼成 2×2");
  // The test does not set a date for the still, so only the tail of its name is pinned.
  EXPECT_TRUE(results[1]["proposedName"].get<std::string>().ends_with("_河边公园_古镇石桥_b"))
      << results[1];
  EXPECT_EQ(results[1]["locationSource"], "model");

  const auto requests = fake.requests();
  // There is exactly one chat request per file, with no retries.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.path, "/v1/chat/completions");
    EXPECT_EQ(request.authorization, "Bearer sk-local");
    EXPECT_EQ(request.body["model"], "qwen-vl-max");
    const Json& parts = request.body["messages"][0]["content"];
    ASSERT_EQ(parts.size(), 2u);  // the prompt and one picture (the clip's is a montage)
    EXPECT_EQ(parts[0]["type"], "text");
    // The picture is sent inline as base64 JPEG, not as a link or a file path.
    EXPECT_TRUE(parts[1]["image_url"]["url"].get<std::string>().starts_with(
        "data:image/jpeg;base64,/9j/"));
  }

  // A wrong key fails every file in the user's words, and the list goes on.
  settings["openaiKey"] = "sk-wrong";
  // Same files again, now with a key the fake rejects.
  const Json refused = run.analyze({home.str() + "/clips"}, settings);
  // The call as a whole still succeeds; the failure is reported for each file.
  ASSERT_EQ(refused["ok"], true) << refused;
  ASSERT_EQ(refused["value"].size(), 2u);
  for (const Json& r : refused["value"])
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("接口拒绝了密钥（401 Unauthorized）"))
        << r;
}

TEST(AnalyzeThroughBridge, WithoutFfmpegEveryFileSaysHowToInstallIt) {
  TempDir home;
  FakeOllama fake;
  // A plain photo and a raw file with an embedded preview; both need ffmpeg before the model can
  // see them.
  const std::string photo = test::make_still(home.str() + "/p.jpg", "testsrc=s=64x48");
  const std::string raw =
      home.file("r.nef", test::raw_with_preview(test::still_bytes("testsrc=s=640x480"), 640, 480));
  // PATH points at an empty folder and no LUMBRA_FFMPEG is set, so ffmpeg cannot be found.
  BridgeRun run(home, std::nullopt, home.dir("empty-path"));
  const Json answer = run.analyze({photo, raw}, settings_for(fake.endpoint(), 4));
  ASSERT_EQ(answer["ok"], true) << answer;
  for (const Json& r : answer["value"])
    EXPECT_EQ(r["error"],
              "找不到 ffmpeg。请任选一种：\n"
              "· 把 ffmpeg / ffprobe 放到本程序目录或其 bin/ 子目录\n"
              "· 用发行版的包管理器安装，例如 sudo apt install ffmpeg\n"
              "· 其他发行版：sudo dnf install ffmpeg 或 sudo pacman -S ffmpeg\n"
              "· 设置环境变量 LUMBRA_FFMPEG 指向 ffmpeg 程序");
  // Files fail before the model is ever contacted.
  EXPECT_TRUE(fake.requests("/api/generate").empty());
}

TEST(AnalyzeThroughBridge, AFailedMontageSendsTheFramesSeparately) {
  TempDir home;
  FakeOllama fake;
  const std::string clip = test::make_clip(home.str() + "/c.mp4", "testsrc=s=320x240:d=8:r=10");
  // Every ffmpeg call using -filter_complex, which the montage needs, exits 7.
  BridgeRun run(home, wrapper(home, "no-montage", "*-filter_complex"));
  const Json answer = run.analyze({clip}, settings_for(fake.endpoint(), 3));
  ASSERT_EQ(answer["ok"], true) << answer;
  const Json& r = answer["value"][0];
  // A failed montage is not an error for the file.
  EXPECT_TRUE(r["error"].is_null()) << r["error"];
  EXPECT_EQ(r["frameCount"], 3);
  // A 1×1 grid records that each frame is sent as its own picture.
  EXPECT_EQ(r["montageColumns"], 1);
  EXPECT_EQ(r["montageRows"], 1);
  EXPECT_EQ(r["montageNote"], "3 帧拼成 1×1");
  const auto sent = fake.requests("/api/generate");
  ASSERT_EQ(sent.size(), 1u);
  // The three frames go out as separate images in one request instead of a single montage.
  EXPECT_EQ(sent[0].body["images"].size(), 3u);
  EXPECT_EQ(sent[0].body["options"]["num_ctx"], 8192);
  // The prompt is built as for a video with a 1×1 grid and three frames.
  EXPECT_EQ(sent[0].body["prompt"], build_prompt(MediaKind::Video, 1, 1, 3));
  // The temporary frame files are removed even after the failed montage.
  EXPECT_TRUE(std::filesystem::is_empty(home.path() / "tmp"));
}

TEST(AnalyzeThroughBridge, AFailedFrameIsSkipped) {
  TempDir home;
  FakeOllama fake;
  const std::string clip = test::make_clip(home.str() + "/c.mp4", "testsrc=s=320x240:d=6:r=10");
  // Five frames of a 6 s clip are taken at 1, 2, 3, 4 and 5 s; the third one fails.
  BridgeRun run(home, wrapper(home, "no-3s", "\"-ss 3.000\""));
  // The wrapper matches the pair of arguments -ss and 3.000, so only the seek to 3 s fails.
  const Json answer = run.analyze({clip}, settings_for(fake.endpoint(), 5));
  const Json& r = answer["value"][0];
  EXPECT_TRUE(r["error"].is_null());
  // The four frames that remain still give a 2×2 grid, and the failed frame does not make the file
  // an error.
  EXPECT_EQ(r["frameCount"], 4);
  EXPECT_EQ(r["montageNote"], "4 帧拼成 2×2");
}

}  // namespace
}  // namespace lumbra
