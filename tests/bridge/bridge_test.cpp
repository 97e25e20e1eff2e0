#include "contract/json.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "ui/page_files.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace lumbra {
namespace {

using test::Bridge;

class BridgeRoutes : public ::testing::Test {
 protected:
  BridgeRoutes()
      : bridge(test::private_homes(home)),
        client("127.0.0.1", bridge.port) {
    // A short timeout is enough because none of these commands runs ffmpeg or a model.
    client.set_read_timeout(10, 0);
  }

  httplib::Headers token_header() const { return {{"X-Lumbra-Token", bridge.token}}; }

  // With no response at all this returns null. A non-200 status is reported as a failure, but its
  // body is still parsed so the caller can inspect it.
  Json invoke(const Json& call) {
    auto res = client.Post("/invoke", token_header(), dump_compact(call), "application/json");
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << res->body;
    return Json::parse(res->body);
  }

  // -1 keeps "no response" apart from every real HTTP status.
  int status_of(const httplib::Result& res) { return res ? res->status : -1; }

  test::TempDir home;
  Bridge bridge;
  httplib::Client client;
};

TEST_F(BridgeRoutes, InvokeAnswersValuesAndErrors) {
  // A call without args answers exactly like one with an empty args object.
  EXPECT_EQ(dump_compact(invoke({{"cmd", "app_version"}, {"args", Json::object()}})),
            R"({"ok":true,"value":"1.2.7"})");
  EXPECT_EQ(dump_compact(invoke({{"cmd", "app_version"}})), R"({"ok":true,"value":"1.2.7"})");
  // An unknown command is not an HTTP error: it comes back with status 200 and ok false.
  EXPECT_EQ(dump_compact(invoke({{"cmd", "missing"}, {"args", Json::object()}})),
            R"({"ok":false,"error":"Command missing not found"})");
  EXPECT_EQ(invoke({{"cmd", "apply"}, {"args", Json::object()}})["ok"], false);
}

TEST_F(BridgeRoutes, CommandsUseTheProgramsFoldersFromTheEnvironment) {
  // Starting from the loaded settings means the save receives a complete object with only the
  // separator changed.
  Json settings = invoke({{"cmd", "load_settings"}})["value"];
  settings["separator"] = "·";
  EXPECT_EQ(invoke({{"cmd", "save_settings"}, {"args", {{"settings", settings}}}})["ok"], true);
  // The file lands under the private home's config folder, which shows the bridge takes its
  // folders from the environment.
  EXPECT_TRUE(
      std::filesystem::exists(home.path() / "config/com.corvane.reeltag.win/settings.json"));
  EXPECT_EQ(invoke({{"cmd", "load_settings"}})["value"]["separator"], "·");

  home.file("clips/b.mp4");
  home.file("clips/a.MOV");
  // Filtering for videos keeps the upper-case .MOV as well, and the results come back sorted by
  // name.
  const Json scanned = invoke(
      {{"cmd", "scan"}, {"args", {{"paths", {home.str() + "/clips"}}, {"mediaTarget", "videos"}}}});
  ASSERT_EQ(scanned["value"].size(), 2u);
  EXPECT_EQ(scanned["value"][0]["fileName"], "a.MOV");
}

TEST_F(BridgeRoutes, TokenIsRequiredEverywhereButThePageFiles) {
  const std::string body = R"({"cmd":"app_version"})";
  // Both a missing token and a wrong one are refused.
  EXPECT_EQ(status_of(client.Post("/invoke", body, "application/json")), 403);
  EXPECT_EQ(status_of(client.Post("/invoke", {{"X-Lumbra-Token", "test-token-12"}}, body,
                                  "application/json")),
            403);
  // The event stream takes its token as a query parameter instead of a header.
  EXPECT_EQ(status_of(client.Get("/events?token=nope")), 403);
  EXPECT_EQ(status_of(client.Get("/test/opened")), 403);
  EXPECT_EQ(status_of(client.Post("/test/pick", R"({"paths":[]})", "application/json")), 403);
  EXPECT_EQ(status_of(client.Post("/test/emit", R"({"event":"x"})", "application/json")), 403);
}

TEST_F(BridgeRoutes, ForeignHostNamesAreRefused) {
  for (const std::string& host :
       std::vector<std::string>{"localhost:" + std::to_string(bridge.port), "evil.example",
                                "127.0.0.1:1", "127.0.0.1"}) {
    httplib::Headers headers = token_header();
    headers.emplace("Host", host);
    EXPECT_EQ(
        status_of(client.Post("/invoke", headers, R"({"cmd":"app_version"})", "application/json")),
        403)
        << host;
  }
}

TEST_F(BridgeRoutes, MalformedCallsAreBadRequests) {
  // The bodies cover these cases: not JSON, not an object, no cmd, a cmd that is not a string,
  // args that are not an object, a duplicated cmd key, and an empty body. Each one must fail at
  // the HTTP level with 400, not come back as an ok false envelope.
  for (const char* body : {"not json", "[1]", R"({"args":{}})", R"({"cmd":5})",
                           R"({"cmd":"scan","args":[]})", R"({"cmd":"a","cmd":"b"})", ""}) {
    EXPECT_EQ(status_of(client.Post("/invoke", token_header(), body, "application/json")), 400)
        << body;
  }
}

TEST_F(BridgeRoutes, PickAnswersWhatWasQueuedThenNothing) {
  // Queued paths answer the next pick only, whatever kind it asks for.
  auto queued = client.Post("/test/pick", token_header(), R"({"paths":["/a/1.mp4","/b"]})",
                            "application/json");
  ASSERT_EQ(status_of(queued), 200);
  EXPECT_EQ(dump_compact(invoke({{"cmd", "pick_paths"}, {"args", {{"kind", "files"}}}})["value"]),
            R"(["/a/1.mp4","/b"])");
  // The queue is already empty, so the second pick gets an empty list.
  EXPECT_EQ(dump_compact(invoke({{"cmd", "pick_paths"}, {"args", {{"kind", "folder"}}}})["value"]),
            "[]");
}

TEST_F(BridgeRoutes, OpenedLinksAreRecordedNotOpened) {
  // Spaces around the link are trimmed before it is recorded.
  invoke({{"cmd", "open_url"}, {"args", {{"url", " https://example.org/a "}}}});
  // A non-http scheme is refused and never recorded, so the log holds exactly one link.
  EXPECT_EQ(invoke({{"cmd", "open_url"}, {"args", {{"url", "ftp://x"}}}})["error"],
            "只允许打开 http/https 链接");
  auto res = client.Get("/test/opened", token_header());
  ASSERT_EQ(status_of(res), 200);
  EXPECT_EQ(res->body, R"(["https://example.org/a"])");
}

TEST_F(BridgeRoutes, EmittedEventsReachEveryListener) {
  std::mutex m;
  std::condition_variable cv;
  std::string received;
  bool done = false;
  httplib::Client listener("127.0.0.1", bridge.port);
  listener.set_read_timeout(60, 0);
  std::thread reader([&] {
    listener.Get("/events?token=" + bridge.token, [&](const char* data, std::size_t n) {
      std::lock_guard lock(m);
      received.append(data, n);
      cv.notify_all();
      return !done;
    });
  });
  auto wait_for = [&](const std::string& text) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::minutes(1),
                       [&] { return received.find(text) != std::string::npos; });
  };
  // Emitting before the connect comment arrives could send the event before this listener is
  // registered.
  ASSERT_TRUE(wait_for(": connected\n\n"));
  auto res =
      client.Post("/test/emit", token_header(),
                  R"({"event":"drop","payload":{"paths":["/x/古镇.mp4"]}})", "application/json");
  ASSERT_EQ(status_of(res), 200);
  // The emitted payload arrives as the data line under its event name, with the Chinese path
  // intact.
  EXPECT_TRUE(wait_for("event: drop\ndata: {\"paths\":[\"/x/古镇.mp4\"]}\n\n")) << received;
  {
    std::lock_guard lock(m);
    done = true;
  }
  // One more frame lets the reader notice that it is done.
  client.Post("/test/emit", token_header(), R"({"event":"bye"})", "application/json");
  reader.join();
}

TEST_F(BridgeRoutes, PageFilesAreServedWithTheContentSecurityPolicy) {
  // A path the page does not have is a 404 and is not served as some other file.
  EXPECT_EQ(status_of(client.Get("/nothing-here.txt")), 404);
  for (const char* path : {"/", "/index.html", "/styles.css", "/main.js", "/sponsor.jpg"}) {
    auto res = client.Get(path);
    const auto embedded = find_page_file(path);
    // A file that is not embedded in this build must answer 404.
    if (!embedded) {
      EXPECT_EQ(status_of(res), 404) << path;
      continue;
    }
    ASSERT_EQ(status_of(res), 200) << path;
    EXPECT_EQ(res->body, embedded->bytes) << path;
    // Every served page file carries the same Content-Security-Policy.
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
              "default-src 'self'; img-src 'self' data: blob:; style-src 'self' "
              "'unsafe-inline'; script-src 'self'");
  }
}

// No --token argument is given.
TEST(BridgeProgram, RefusesToStartWithoutAToken) {
  test::ChildProcess p({(test::bin_dir() / "lumbra-bridge").string(), "--port", "0"});
  // The bridge prints no line before it exits.
  EXPECT_FALSE(p.read_line().has_value());
  const int status = p.stop();
  // It must exit normally with code 2, not be killed by stop().
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
}

}  // namespace
}  // namespace lumbra
