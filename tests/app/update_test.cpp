#include "app/update.h"

#include "platform/https_get.h"
#include "platform/open_link.h"
#include "platform/process.h"
#include "tests/support/barriers.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace lumbra {
namespace {

using namespace std::chrono_literals;
using test::closed_port;
using test::TempDir;

// The byte-order mark some editors put at the start of a text file.
#define BOM "\xEF\xBB\xBF"

// ---------------------------------------------------------------------------
// Reading the version file

TEST(UpdateVersionFile, FindsThePublishedVersion) {
  // Expected picks: a line starting with "win" in any case is preferred when it holds a number.
  // Otherwise the first number wins, and within a line a dotted number beats an earlier undotted
  // one. Byte-order marks, CR, a leading "v" and a trailing dot do not count as part of the
  // version.
  const struct {
    const char* text;
    std::optional<std::string> latest;
  } cases[] = {
      {"mac 1.4.0\nwindows 1.3.0\n", "1.3.0"},
      {"mac 1.4.0\r\nwindows 1.3.0\r\n", "1.3.0"},
      {"1.3.0", "1.3.0"},
      {BOM "1.3.0\n", "1.3.0"},
      // Several marks, and the Windows line right behind them.
      {BOM BOM "win 1.3.0\nmac 2.0", "1.3.0"},
      {"v1.3.0.", "1.3.0"},
      {"mac 1.4.0\n  \tWin: v2.0.\n", "2.0"},
      {"mac 1.4.0\nWINDOWS 1.3.0", "1.3.0"},
      // A number without a dot counts when it comes first.
      {"build 42\nmac 1.4.0", "42"},
      // Within a line, a number with a dot beats an earlier one without.
      {"build 42 is 1.4.0", "1.4.0"},
      // A Windows line without a number does not end the search.
      {"windows: soon\nmac 1.4.0", "1.4.0"},
      // "win" has to start the line.
      {"mac 1.4.0\ntwin 3.0", "1.4.0"},
      {"\n\n   \n1.0.1\n", "1.0.1"},
      {"\xFF\xFE 1.3.0 \xC3", "1.3.0"},
      {"no digits at all\nnone here\n", std::nullopt},
      {"", std::nullopt},
      {BOM, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(find_latest_version(c.text), c.latest) << testing::PrintToString(c.text);
}

TEST(UpdateVersionFile, ComparesVersionsPartByPart) {
  const struct {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"1.2.10", "1.2.7", 1},
      {"1.3", "1.2.7", 1},
      {"2", "1.99.99", 1},
      {"1.2.7.0", "1.2.7", 0},
      {"1.2.7", "1.2.7", 0},
      {"1.2.6", "1.2.7", -1},
      {"1.2.7.1", "1.2.7", 1},
      {"+1.2.8", "1.2.7", 1},
      {" 1 . 3 ", "1.2.7", 1},
      {"007.1", "7.1", 0},
      // Unreadable parts count as 0.
      {"1.x.9", "1.0.9", 0},
      {"1..3", "1.0.3", 0},
      {"-1", "0", 0},
      {"++1", "0", 0},
      {"", "0.0", 0},
      {"18446744073709551616", "0", 0},  // one past the largest 64-bit number
      {"18446744073709551615", "1", 1},
  };
  for (const auto& c : cases) {
    // Only the sign is checked, in both orders, so swapping the arguments must flip the result.
    const auto sign = [](int v) { return (v > 0) - (v < 0); };
    EXPECT_EQ(sign(compare_versions(c.a, c.b)), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(compare_versions(c.b, c.a)), -c.sign) << c.b << " vs " << c.a;
  }
}

TEST(UpdateVersionFile, SplitsTheAddress) {
  const struct {
    const char* url;
    const char* host;
    int port;
    const char* path;
    const char* error;
  } cases[] = {
      {"https://example.com/lumbra/download/banben.txt", "example.com", 443,
       "/lumbra/download/banben.txt", nullptr},
      {"https://example.com", "example.com", 443, "/", nullptr},
      {"https://example.com:8443/a/b", "example.com", 8443, "/a/b", nullptr},
      {"https://example.com:+0065535/", "example.com", 65535, "/", nullptr},
      {"https://[::1]:8443/x", "[::1]", 8443, "/x", nullptr},
      {"https://example.com:/x", nullptr, 0, nullptr, "端口不对："},
      {"https://example.com:65536/x", nullptr, 0, nullptr, "端口不对：65536"},
      {"https://example.com:-1/x", nullptr, 0, nullptr, "端口不对：-1"},
      {"https://example.com:80a/x", nullptr, 0, nullptr, "端口不对：80a"},
      {"https://example.com:+/x", nullptr, 0, nullptr, "端口不对：+"},
      {"https:///banben.txt", nullptr, 0, nullptr, "链接里没有主机名"},
      {"https://", nullptr, 0, nullptr, "链接里没有主机名"},
      {"https://:8443/x", nullptr, 0, nullptr, "链接里没有主机名"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto parsed = parse_update_url(c.url);
    if (c.error) {
      EXPECT_EQ(parsed.error(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->path, c.path);
  }
}

// ---------------------------------------------------------------------------
// The built-in addresses and the download page

struct RecordingShell : ShellServices {
  std::vector<std::string> pick_paths(std::string_view) override { return {}; }
  std::optional<std::string> open_url(const std::string& url) override {
    opened.push_back(url);
    return failure;
  }
  std::vector<std::string> opened;
  std::optional<std::string> failure;
};

TEST(UpdateSource, DefaultHostIsOneNoServerCanAnswerFor) {
  const UpdateSource source = default_update_source();
  // No ca_file here, so the default check relies on the system's trust store.
  EXPECT_FALSE(source.ca_file);
  const auto url = parse_update_url(source.version_file_url);
  ASSERT_TRUE(url.ok());
  // The .invalid top-level name is reserved and never resolves, so no real server can answer the
  // default address.
  EXPECT_TRUE(url->host.ends_with(".invalid")) << url->host;
  EXPECT_EQ(url->port, 443);
  EXPECT_EQ(url->path, "/lumbra/download/banben.txt");
  EXPECT_EQ(download_page_url(), "https://" + url->host + "/lumbra/download/");
}

TEST(UpdateSource, DownloadPageIsOnTheVersionFilesHost) {
  const struct {
    const char* version_file_url;
    const char* page;  // or the failure text
    bool ok;
  } cases[] = {
      {"https://127.0.0.1:8443/lumbra/download/banben.txt", "https://127.0.0.1:8443/lumbra/download/",
       true},
      // The page does not follow the version file's path, only its host.
      {"https://example.com/other/v.txt", "https://example.com/lumbra/download/", true},
      {"https://example.com:443/x", "https://example.com/lumbra/download/", true},
      {"https://[::1]:9000/x", "https://[::1]:9000/lumbra/download/", true},
      {"https://:8443/x", "链接里没有主机名", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version_file_url);
    const auto page = download_page_url(UpdateSource{c.version_file_url, std::nullopt});
    ASSERT_EQ(page.ok(), c.ok);
    EXPECT_EQ(c.ok ? page.value() : page.error(), c.page);
  }
  EXPECT_EQ(download_page_url(default_update_source()).value(), download_page_url());
}

TEST(UpdateSource, DownloadPageOpensThroughTheShell) {
  RecordingShell shell;
  const Answer opened = open_download_page(shell, default_update_source());
  ASSERT_TRUE(opened.ok());
  // On success the answer's value is JSON null, and exactly one URL reaches the shell.
  EXPECT_TRUE(opened.value().is_null());
  EXPECT_EQ(shell.opened, std::vector<std::string>{download_page_url()});

  shell.opened.clear();
  ASSERT_TRUE(open_download_page(shell, {"https://127.0.0.1:8443/banben.txt", std::nullopt}).ok());
  EXPECT_EQ(shell.opened, std::vector<std::string>{"https://127.0.0.1:8443/lumbra/download/"});

  // An address the check could not use either opens nothing.
  shell.opened.clear();
  // When the address does not parse, the parse error is returned and the shell is never called.
  const Answer unusable = open_download_page(shell, {"https://:1/x", std::nullopt});
  EXPECT_FALSE(unusable.ok());
  EXPECT_EQ(unusable.error(), "链接里没有主机名");
  EXPECT_TRUE(shell.opened.empty());

  shell.failure = "打开浏览器失败（g_app_info_launch_default_for_uri 返回 15）";
  const Answer failed = open_download_page(shell, default_update_source());
  EXPECT_FALSE(failed.ok());
  // A shell failure is passed up with its text unchanged.
  EXPECT_EQ(failed.error(), *shell.failure);
}

// ---------------------------------------------------------------------------
// A certificate authority and server certificates made for this test run

std::string program_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  // Searches PATH in order for an executable file, skipping empty entries, with a fallback list
  // when PATH is unset. Throwing makes whatever first calls pki() fail with the reason.
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const auto candidate = std::filesystem::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  throw std::runtime_error(fmt::format("{} is not installed", name));
}

constexpr std::string_view OPENSSL_CONFIG = R"([req]
distinguished_name = dn
[dn]
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[loopback]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
[elsewhere]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:elsewhere.test
)";

struct CertAndKey {
  std::string cert;
  std::string key;
};

// Keys are EC P-256: quick to make, and every TLS library speaks it.
class TestPki {
 public:
  // The authority is made first because both leaf certificates are signed by it. stranger reuses
  // the loopback extensions with a self-signature, so it differs from loopback only in who signed
  // it.
  TestPki() {
    write_file("openssl.cnf", OPENSSL_CONFIG);
    openssl(
        "req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout @ca.key "
        "-out @ca.pem -days 2 -subj /CN=Lumbra-Test-CA -config @openssl.cnf -extensions ca");
    ca_file = path("ca.pem");
    // The two certificates come from one authority, so they get distinct serials, 1 and 2.
    loopback = signed_by_ca("loopback", 1);
    elsewhere = signed_by_ca("elsewhere", 2);
    openssl(
        "req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout @stranger.key -out @stranger.pem -days 2 -subj /CN=127.0.0.1 "
        "-config @openssl.cnf -extensions loopback");
    stranger = {path("stranger.pem"), path("stranger.key")};
  }

  std::string ca_file;
  CertAndKey loopback;   // for 127.0.0.1, signed by the test authority
  CertAndKey elsewhere;  // signed by the test authority, for another host name
  CertAndKey stranger;   // for 127.0.0.1, signed by itself

 private:
  std::string path(std::string_view name) const { return (dir_.path() / name).string(); }
  void write_file(std::string_view name, std::string_view content) const {
    std::ofstream(path(name), std::ios::binary) << content;
  }

  // `command` is split at spaces; a word "@name" is that file in our folder,
  // so the folder's own path may hold spaces.
  void openssl(std::string_view command) const {
    // Looked up once per process, on the first call.
    static const std::string program = program_on_path("openssl");
    std::vector<std::string> args;
    std::istringstream words{std::string(command)};
    for (std::string word; words >> word;)
      args.push_back(word.starts_with('@') ? path(word.substr(1)) : word);
    const auto run = platform::run_process(program, args);
    // A spawn failure or a non-zero exit throws, carrying the process's stderr or the spawn error.
    if (!run.result || run.result->exit_code != 0)
      throw std::runtime_error(fmt::format("openssl {} failed: {}", command,
                                           run.result ? run.result->err : run.failure.error));
  }

  // `name` is also the config section with the certificate's extensions.
  CertAndKey signed_by_ca(const std::string& name, int serial) const {
    // Two steps: a request with a fresh key, then the authority signs it, applying the section
    // named after the certificate.
    openssl(fmt::format(
        "req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout @{0}.key "
        "-out @{0}.csr -subj /CN={0} -config @openssl.cnf",
        name));
    openssl(fmt::format(
        "x509 -req -in @{0}.csr -CA @ca.pem -CAkey @ca.key -set_serial {1} -days 2 -out @{0}.pem "
        "-extfile @openssl.cnf -extensions {0}",
        name, serial));
    return {path(name + ".pem"), path(name + ".key")};
  }

  TempDir dir_;
};

const TestPki& pki() {
  // A function-local static, built on first use and shared by every test in the process; C++ makes
  // its initialisation happen once even across threads.
  static const TestPki made;
  return made;
}

// An HTTPS server on a free loopback port. Routes go in before start().
class TlsServer {
 public:
  explicit TlsServer(const CertAndKey& identity)
      : server_(identity.cert.c_str(), identity.key.c_str()) {}
  ~TlsServer() { stop(); }

  httplib::Server& routes() { return server_; }

  // Binding before listening fixes the port that url() reports. Polling is_running keeps requests
  // sent after start() from racing the listener. A failed ASSERT returns early without starting
  // the thread.
  void start() {
    ASSERT_TRUE(server_.is_valid());
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }

  std::string url(std::string_view path) const {
    return fmt::format("https://127.0.0.1:{}{}", port_, path);
  }

  // For handlers that must hold a request open until the test is done.
  void hold_until_stopped() {
    std::unique_lock lock(mutex_);
    // Waits at most 30 s, or until stop() sets stopping_.
    wake_.wait_for(lock, 30s, [this] { return stopping_; });
  }

  // Held handlers are released before server_.stop() and the join, so they do not sit out their 30
  // s wait. After the first call the thread is no longer joinable, so the destructor's call only
  // sets the flag again.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
};

std::string failed_with(std::string_view error) {
  // An expected failure result: no latest version, no update, and the given error text.
  return dump_compact(Json{{"current", "1.2.7"},
                           {"latest", nullptr},
                           {"hasUpdate", false},
                           {"error", std::string(error)}});
}

std::string found(std::string_view latest, bool has_update) {
  // An expected success result: the version found, whether it is newer than 1.2.7, and a null
  // error.
  return dump_compact(Json{{"current", "1.2.7"},
                           {"latest", std::string(latest)},
                           {"hasUpdate", has_update},
                           {"error", nullptr}});
}

// ---------------------------------------------------------------------------
// The check against a real HTTPS server

class UpdateCheck : public ::testing::Test {
 protected:
  // The version check against our server, trusting only the test authority.
  std::string check(std::string_view path) {
    // Trusts only the test authority, so only the test server can pass the TLS check.
    return dump_compact(check_update({server.url(path), pki().ca_file}));
  }

  void serve(const std::string& path, int status, std::string body) {
    // status and body are captured by value because the handler runs later, on the server's
    // thread.
    server.routes().Get(path, [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "text/plain; charset=utf-8");
    });
  }

  TlsServer server{pki().loopback};
};

TEST_F(UpdateCheck, AnswersWhatTheServerPublishes) {
  const struct {
    const char* path;
    int status;
    const char* body;
    std::string expected;
  } cases[] = {
      {"/newer", 200, "mac 9.9.9\nwindows 1.2.10\n", found("1.2.10", true)},
      {"/same", 200, BOM "1.2.7\r\n", found("1.2.7", false)},
      {"/older", 200, "Win: v1.2.6.", found("1.2.6", false)},
      {"/missing", 404, "1.9.0", failed_with("服务器返回 HTTP 404")},
      {"/failing", 503, "", failed_with("服务器返回 HTTP 503")},
      {"/wordy", 200, "版本：敬请期待\n", failed_with("远端版本文件里没找到版本号")},
      {"/empty", 200, "", failed_with("远端版本文件里没找到版本号")},
  };
  for (const auto& c : cases) serve(c.path, c.status, c.body);
  server.start();
  for (const auto& c : cases) EXPECT_EQ(check(c.path), c.expected) << c.path;
}

TEST_F(UpdateCheck, AsksAsTheVersionCheckAndForNothingElse) {
  struct Seen {
    std::string method, user_agent, body;
    bool accept = false;
  };
  // The handler runs on the server thread, so the recorded requests are guarded by this mutex.
  std::mutex mutex;
  std::vector<Seen> seen;
  server.routes().Get(
      "/lumbra/download/banben.txt", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        seen.push_back(
            {req.method, req.get_header_value("User-Agent"), req.body, req.has_header("Accept")});
        res.set_content("1.3.0", "text/plain");
      });
  server.start();
  EXPECT_EQ(check("/lumbra/download/banben.txt"), found("1.3.0", true));
  std::lock_guard lock(mutex);
  // Exactly one plain GET with this User-Agent, no Accept header and an empty body.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].user_agent, "Lumbra-VersionCheck");
  EXPECT_FALSE(seen[0].accept);
  EXPECT_TRUE(seen[0].body.empty());
}

TEST_F(UpdateCheck, FollowsRedirectsOnlyToHttps) {
  serve("/lumbra/download/banben.txt", 200, "windows 1.4.0");
  server.routes().Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(server.url("/lumbra/download/banben.txt"), 302);
  });
  server.routes().Get("/downgraded", [this](const httplib::Request&, httplib::Response& res) {
    std::string plain = server.url("/lumbra/download/banben.txt");
    // Replaces the leading "https" with "http", giving the same address over plain HTTP.
    plain.replace(0, 5, "http");
    res.set_redirect(plain, 301);
  });
  server.routes().Get("/loop", [this](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(server.url("/loop"), 307);
  });
  server.start();
  // An HTTPS-to-HTTPS redirect is followed. A redirect down to HTTP is not followed and is
  // reported by its status. A route that keeps redirecting to itself is finally reported as 307.
  EXPECT_EQ(check("/moved"), found("1.4.0", true));
  EXPECT_EQ(check("/downgraded"), failed_with("服务器返回 HTTP 301"));
  EXPECT_EQ(check("/loop"), failed_with("服务器返回 HTTP 307"));
}

TEST_F(UpdateCheck, BodyCutShortIsAReadFailure) {
  // Headers promise 1000 bytes; the connection closes after a few.
  for (const int status : {200, 404})
    server.routes().Get(
        fmt::format("/cut{}", status), [status](const httplib::Request&, httplib::Response& res) {
          res.status = status;
          // The provider sends 14 of the promised 1000 bytes, then returns false, which closes the
          // connection early.
          res.set_content_provider(1000, "text/plain",
                                   [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     sink.write("windows 1.3.0\n", 14);
                                     return false;
                                   });
        });
  server.start();
  EXPECT_EQ(check("/cut200"), failed_with("读取响应失败"));
  // The status is known before the body, so it is what gets reported.
  EXPECT_EQ(check("/cut404"), failed_with("服务器返回 HTTP 404"));
}

TEST_F(UpdateCheck, StopsReadingAtTheCap) {
  // An endless file, as far as any reader with a cap can tell: 64 MiB.
  std::atomic<bool> sent_all = false;
  server.routes().Get("/endless", [&sent_all](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "text/plain", [&sent_all](std::size_t, httplib::DataSink& sink) {
          if (!sink.write("windows 1.3.0\n", 14)) return false;
          const std::string filler(4096, '7');
          // Streams 64 << 20 = 67108864 bytes of filler after the first line, far beyond any read
          // cap.
          for (std::size_t total = 0; total < (64u << 20); total += filler.size())
            if (!sink.write(filler.data(), filler.size())) return false;
          sent_all = true;
          sink.done();
          return true;
        });
  });
  server.start();

  platform::HttpsGetOptions options;
  options.ca_file = pki().ca_file;
  const auto got = platform::https_get(server.url("/endless"), options);
  EXPECT_EQ(got.failed, platform::HttpsStage::None) << got.error;
  EXPECT_EQ(got.status, 200);
  // The body must stop between 64 KiB and 64 KiB + 1 KiB, still starting with the first line and
  // filler.
  EXPECT_GE(got.body.size(), 65536u);
  EXPECT_LT(got.body.size(), 65536u + 1024u);
  EXPECT_TRUE(got.body.starts_with("windows 1.3.0\n7777"));

  EXPECT_EQ(check("/endless"), found("1.3.0", true));
  // The check still finds 1.3.0 in the capped prefix. sent_all staying false shows the reader hung
  // up before the whole stream was sent.
  EXPECT_FALSE(sent_all) << "the reader took the whole stream";
}

TEST_F(UpdateCheck, ProxiesNeverStandBeforeThisMachine) {
  serve("/v", 200, "1.3.0");
  server.start();
  // Proxies nobody runs: a request sent through one would fail.
  const std::string dead = fmt::format("http://127.0.0.1:{}", closed_port());
  test::EnvVar https("https_proxy", dead);
  test::EnvVar all("ALL_PROXY", dead);
  EXPECT_EQ(check("/v"), found("1.3.0", true));
}

TEST_F(UpdateCheck, SilentServerIsAWaitForTheResponseFailure) {
  server.routes().Get("/silent", [this](const httplib::Request&, httplib::Response& res) {
    // Holds the request open until the server stops, so no response ever arrives.
    server.hold_until_stopped();
    res.set_content("1.3.0", "text/plain");
  });
  server.start();
  EXPECT_EQ(check("/silent"), failed_with("等待响应失败（可能被防火墙或代理拦下）"));

  // The silence limit is what ends the wait, not the cap on the whole request:
  // with every other limit far off, the answer still comes.
  platform::HttpsGetOptions options;
  options.ca_file = pki().ca_file;
  // Every other limit is set to an hour and only the receive limit to 1 s, so a Receive failure
  // shows the receive timeout is what ended the wait.
  options.resolve_timeout_ms = options.connect_timeout_ms = options.send_timeout_ms = 3'600'000;
  options.receive_timeout_ms = 1000;
  EXPECT_EQ(platform::https_get(server.url("/silent"), options).failed,
            platform::HttpsStage::Receive);
}

TEST(UpdateCheckTrust, ServersNobodyVouchedForAreASendFailure) {
  const struct {
    const char* name;
    const CertAndKey& identity;
    std::optional<std::string> ca_file;
  } cases[] = {
      {"self-signed", pki().stranger, pki().ca_file},
      {"other host name", pki().elsewhere, pki().ca_file},
      {"system trust only", pki().loopback, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server, presenting that identity, which stops when the loop iteration
    // ends.
    TlsServer server(c.identity);
    server.routes().Get("/v", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("9.0", "text/plain");
    });
    server.start();
    EXPECT_EQ(dump_compact(check_update({server.url("/v"), c.ca_file})),
              failed_with("发送请求失败（可能没有网络）"));
  }
}

TEST(UpdateCheckNetwork, FailuresBeforeAnyServerAnswers) {
  const struct {
    std::string url;
    const char* error;
  } cases[] = {
      {fmt::format("https://127.0.0.1:{}/v", closed_port()), "连不上 127.0.0.1"},
      {"https://127.0.0.1:99999/v", "端口不对：99999"},
      {"https:///v", "链接里没有主机名"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dump_compact(check_update({c.url, pki().ca_file})), failed_with(c.error)) << c.url;
}

// ---------------------------------------------------------------------------
// Opening a link with the desktop's handler

// A folder for one test's desktop settings. The death-test child runs the test
// again from the top; it finds the parent's folder in this variable, works in
// it, and leaves its removal to the parent.
class SharedHome {
 public:
  SharedHome() {
    if (const char* inherited = std::getenv(VARIABLE)) {
      path_ = inherited;
      return;
    }
    owned_.emplace();
    path_ = owned_->str();
    // Exported so the re-run child finds the same folder.
    handoff_.emplace(VARIABLE, path_);
  }

  const std::string& str() const { return path_; }

  std::string file(std::string_view relative, std::string_view content) const {
    const auto path = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

 private:
  static constexpr const char* VARIABLE = "LUMBRA_TEST_LINK_HOME";
  std::optional<TempDir> owned_;
  std::optional<test::EnvVar> handoff_;
  std::string path_;
};

// Runs the opener in a fresh process whose desktop settings all live in
// `home`; returns its failure text, or "opened".
std::string open_in_fresh_process(const SharedHome& home, const std::string& url) {
  const std::string answer = home.str() + "/answer.txt";
  // The threadsafe style re-runs the test binary from the start, which is why SharedHome passes
  // the folder through the environment. Inside the child, XDG folders point into the home, the VFS
  // is local, and desktop and portal variables are cleared, so only the private mimeapps.list
  // picks the handler. The answer goes to a file because the child cannot return a value.
  // std::_Exit skips exit handlers and destructors in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("XDG_DATA_HOME", (home.str() + "/data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home.str() + "/config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (home.str() + "/system-data").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (home.str() + "/system-config").c_str(), 1);
        ::setenv("GIO_USE_VFS", "local", 1);
        ::unsetenv("XDG_CURRENT_DESKTOP");
        ::unsetenv("GTK_USE_PORTAL");
        const auto failure = platform::open_with_default_handler(url);
        std::ofstream(answer, std::ios::binary) << (failure ? *failure : "opened");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream in(answer, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file once the handler has moved it into place.
std::optional<std::string> wait_for_file(const std::string& path) {
  // The handler runs on its own. Its script writes a .part file and then moves it, so the file
  // appears complete at once.
  if (!test::eventually([&] { return std::filesystem::exists(path); })) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OpenLinkDeathTest, HandsTheLinkToTheRegisteredHandler) {
  SharedHome home;
  const std::string received = home.str() + "/received.txt";
  // The script writes its first argument to a .part file, then moves it to received.txt.
  const std::string handler = home.file(
      "bin/record-link",
      fmt::format("#!/bin/sh\nprintf '%s' \"$1\" > '{0}.part' && mv '{0}.part' '{0}'\n", received));
  // owner_all makes the script executable for the desktop launcher.
  std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
  // The desktop entry passes the link as %u, and mimeapps.list makes this entry the default for
  // https.
  home.file("data/applications/record-link.desktop",
            fmt::format("[Desktop Entry]\nType=Application\nName=Record link\n"
                        "Exec=\"{}\" %u\nMimeType=x-scheme-handler/https;\n",
                        handler));
  home.file("config/mimeapps.list",
            "[Default Applications]\nx-scheme-handler/https=record-link.desktop\n");

  // The query and percent escapes must reach the handler byte for byte.
  const std::string url = "https://example.invalid/lumbra/download/?a=1&b=%E4%B8%AD";
  EXPECT_EQ(open_in_fresh_process(home, url), "opened");
  EXPECT_EQ(wait_for_file(received), url);
}

TEST(OpenLinkDeathTest, NoHandlerGivesTheDesktopCallAndItsCode) {
  // An empty home registers nothing for https, so opening must fail with the desktop call's name
  // and its code.
  SharedHome home;
  // 15 is GIO's "not supported": nothing is registered for https links.
  EXPECT_EQ(open_in_fresh_process(home, "https://example.invalid/"),
            "打开浏览器失败（g_app_info_launch_default_for_uri 返回 15）");
}

}  // namespace
}  // namespace lumbra
