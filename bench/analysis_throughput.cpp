// A whole run at full speed: 24 files (24 MP photos alternating with 60 s 1080p clips,
// four frames each) against a fake model service that answers after a fixed delay D,
// driven as the page drives it (single-file analyze calls, a number of them in flight).
// Each figure is set beside the strictly serial loop's time, measured in the same run:
//   serial loop   one call at a time, one model slot
//   one slot      two calls in flight (the next file prepared meanwhile), one slot
//   four slots    five calls in flight, parallelRequests 4, a service with four slots
// Then the peak memory of a process analysing 1,000 queued photos in one batch, beside
// the same with 10.
// With --openai instead: 48 small photos against a fake OpenAI-compatible service with
// eight slots answering after D (default 2000 ms), parallelRequests 8 beside 1 (a large
// archive on a vLLM server).
//   analysis_throughput [--delay-ms D] (default 4000) [--memory-only | --openai]

#include "app/core.h"
#include "tests/support/fake_ollama.h"
#include "tests/support/fake_openai.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <fmt/format.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace lumbra;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Quiet : EventSink {
  void emit(std::string_view, const Json&) override {}
};

struct NoShell : ShellServices {
  std::vector<std::string> pick_paths(std::string_view) override { return {}; }
  std::optional<std::string> open_url(const std::string&) override { return std::nullopt; }
};

Json settings_for(const std::string& endpoint, int parallel) {
  AppSettings s;
  s.ollama_endpoint = endpoint;
  s.frame_count = 4;
  s.media_target = "both";
  s.parallel_requests = static_cast<std::uint32_t>(parallel);
  Json json = Json::object();
  json["engine"] = s.engine;
  json["ollamaEndpoint"] = s.ollama_endpoint;
  json["ollamaModel"] = s.ollama_model;
  json["openaiModel"] = s.openai_model;
  json["openaiBaseUrl"] = s.openai_base_url;
  json["openaiKey"] = "";
  json["frameCount"] = s.frame_count;
  json["includeDate"] = true;
  json["includeLocation"] = true;
  json["includeContent"] = true;
  json["includeOriginal"] = true;
  json["separator"] = "_";
  json["usePathPlace"] = false;
  json["useGpsGeocoding"] = false;
  json["mediaTarget"] = s.media_target;
  json["autoCheckUpdate"] = false;
  json["stopAtContainers"] = false;
  json["parallelRequests"] = parallel;
  return json;
}

Json openai_settings_for(const std::string& base_url, int parallel) {
  Json json = settings_for("http://127.0.0.1:9", parallel);  // Ollama is never asked
  json["engine"] = "openai";
  json["openaiBaseUrl"] = base_url;
  json["openaiModel"] = "vision-model";
  return json;
}

void check(const Answer& a) {
  if (!a.ok()) throw std::runtime_error("analyze failed: " + a.error());
  for (const Json& r : a.value())
    if (!r["error"].is_null()) throw std::runtime_error("a file failed: " + r["error"].dump());
}

// The page's run: up to `width` single-file analyze calls in flight. Seconds taken.
double drive(Core& core, const std::vector<std::string>& files, int width, const Json& settings) {
  std::mutex mutex;
  std::condition_variable answered;
  std::size_t next = 0, in_flight = 0, done = 0;
  std::exception_ptr failure;
  const auto started = Clock::now();
  std::unique_lock lock(mutex);
  while (done < files.size()) {
    while (next < files.size() && in_flight < static_cast<std::size_t>(width)) {
      ++in_flight;
      const Json args{{"paths", {files[next++]}}, {"settings", settings}};
      core.dispatcher().dispatch("analyze", args, [&](Answer a) {
        std::exception_ptr bad;
        try {
          check(a);
        } catch (...) {
          bad = std::current_exception();
        }
        std::lock_guard inner(mutex);
        if (bad && !failure) failure = bad;
        --in_flight;
        ++done;
        answered.notify_all();
      });
    }
    answered.wait(lock);
  }
  if (failure) std::rethrow_exception(failure);
  return std::chrono::duration<double>(Clock::now() - started).count();
}

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// In a process of its own: one batch of `count` photos, then the peak memory.
int memory_child(int count) {
  test::TempDir dir;
  const std::string photo = test::make_still(dir.str() + "/p.jpg", "testsrc2=s=1600x1200");
  const std::string folder = dir.dir("queue");
  for (int i = 0; i < count; ++i)
    fs::create_hard_link(photo, fmt::format("{}/IMG_{:04}.jpg", folder, i));
  // The fake service in a process of its own: it keeps every request it gets, which
  // is not our memory.
  test::ChildProcess fake({(test::bin_dir() / "fake-ollama").string(), "--keep-stdin"});
  const auto line = fake.read_line().value_or("");
  const auto at = line.find("http://");
  if (at == std::string::npos) throw std::runtime_error("fake-ollama did not start: " + line);
  const std::string endpoint = line.substr(at, line.find(' ', at) - at);
  Quiet events;
  NoShell shell;
  Core core(events, shell);
  std::promise<Answer> answer;
  core.dispatcher().dispatch("analyze",
                             Json{{"paths", {folder}}, {"settings", settings_for(endpoint, 4)}},
                             [&](Answer a) { answer.set_value(std::move(a)); });
  const Answer a = answer.get_future().get();
  check(a);
  if (a.value().size() != static_cast<std::size_t>(count)) throw std::runtime_error("files lost");
  std::printf("%ld\n", peak_kib());
  return 0;
}

long child_peak_kib(int count) {
  const char* self = "/proc/self/exe";
  char path[] = "/tmp/lumbra-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
  const std::string n = std::to_string(count);
  char* argv[] = {const_cast<char*>(self), const_cast<char*>("--memory-child"),
                  const_cast<char*>(n.c_str()), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, self, &actions, nullptr, argv, environ) != 0)
    throw std::runtime_error("spawn failed");
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  close(fd);
  FILE* in = std::fopen(path, "r");
  long kib = -1;
  if (in == nullptr || std::fscanf(in, "%ld", &kib) != 1 || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    throw std::runtime_error("memory run failed");
  std::fclose(in);
  std::remove(path);
  return kib;
}

void report_memory() {
  const long small = child_peak_kib(10);
  const long large = child_peak_kib(1000);
  std::printf("peak memory, 10 photos %ld MiB, 1,000 photos %ld MiB: %.3f x   target <= 2\n",
              small / 1024, large / 1024, static_cast<double>(large) / small);
}

// Like the page: parallelRequests + 1 calls in flight, so the next file is prepared while
// the service works.
// Camera photos carry their date in EXIF; photos without one cost one more tool run
// (ffprobe) each, so both kinds are measured.
void report_openai(long delay_ms) {
  test::TempDir dir;
  const std::string plain = test::make_still(dir.str() + "/plain.jpg", "testsrc2=s=640x480");
  const std::string dated = dir.str() + "/dated.jpg";
  fs::copy_file(plain, dated);
  test::run_exiftool({"-q", "-overwrite_original", "-DateTimeOriginal=2024:05:01 10:00:00", dated});
  const auto archive = [&](const std::string& photo, const std::string& name) {
    const std::string folder = dir.dir(name);
    std::vector<std::string> files;
    for (int i = 0; i < 48; ++i) {
      files.push_back(fmt::format("{}/IMG_{:04}.jpg", folder, i));
      fs::create_hard_link(photo, files.back());
    }
    return files;
  };
  test::FakeOpenAi service({"vision-model"});
  service.set_parallel(8);
  test::OpenAiReply slow = test::OpenAiReply::answer(R"({"content":"测试画面","location":""})");
  slow.delay = std::chrono::milliseconds(delay_ms);
  service.set_default_chat(slow);
  Quiet events;
  NoShell shell;
  Core core(events, shell);

  std::printf("OpenAI-compatible service, 8 slots, D = %.1f s, 48 photos of 640 x 480\n",
              delay_ms / 1000.0);
  struct Kind {
    const char* label;
    const char* folder;
    const std::string& photo;
  };
  for (const Kind& kind : {Kind{"with an EXIF date", "dated", dated},
                           Kind{"without any date", "plain", plain}}) {
    const auto files = archive(kind.photo, kind.folder);
    const double one = drive(core, files, 2, openai_settings_for(service.base_url(), 1));
    const double eight = drive(core, files, 9, openai_settings_for(service.base_url(), 8));
    std::printf("%-18s parallelRequests 1 %6.1f s (48 x D = %.1f s), 8 %6.1f s: %.3f x   "
                "target <= 0.2\n",
                kind.label, one, 48 * delay_ms / 1000.0, eight, eight / one);
  }
  std::printf("(peak %zu requests at once)\n", service.peak_working());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 3 && std::strcmp(argv[1], "--memory-child") == 0)
    return memory_child(std::atoi(argv[2]));
  long delay_ms = -1;
  bool memory_only = false;
  bool openai = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--delay-ms") == 0 && i + 1 < argc) delay_ms = std::atol(argv[++i]);
    if (std::strcmp(argv[i], "--memory-only") == 0) memory_only = true;
    if (std::strcmp(argv[i], "--openai") == 0) openai = true;
  }
  if (openai) {
    report_openai(delay_ms < 0 ? 2000 : delay_ms);
    return 0;
  }
  if (delay_ms < 0) delay_ms = 4000;
  if (memory_only) {
    report_memory();
    return 0;
  }
  const double d = delay_ms / 1000.0;

  test::TempDir dir;
  std::printf("making fixtures in %s ...\n", dir.str().c_str());
  const std::string photo = test::make_still(dir.str() + "/big.jpg", "testsrc2=s=6000x4000");
  const std::string clip =
      test::make_clip(dir.str() + "/clip.mp4", "testsrc2=s=1920x1080:d=60:r=25",
                      {"-c:v", "libx264", "-preset", "veryfast", "-g", "200"});
  const std::string folder = dir.dir("run");
  std::vector<std::string> files;
  for (int i = 0; i < 24; ++i) {
    const bool is_photo = i % 2 == 0;
    files.push_back(fmt::format("{}/{:02}.{}", folder, i, is_photo ? "jpg" : "mp4"));
    fs::create_hard_link(is_photo ? photo : clip, files.back());
  }

  test::FakeOllama fake;
  fake.set_default_generate(
      test::FakeReply::answer(R"({"content":"测试画面","location":""})")
          .after(std::chrono::milliseconds(delay_ms)));
  Quiet events;
  NoShell shell;
  Core core(events, shell);

  const auto run = [&](int width, int parallel, int slots) {
    fake.set_parallel(static_cast<std::size_t>(slots));
    return drive(core, files, width, settings_for(fake.endpoint(), parallel));
  };
  const double model_time = 24 * d;
  const double serial = run(1, 1, 1);
  std::printf("serial loop              %7.1f s   (24 x D = %.1f s)\n", serial, model_time);
  const double one = run(2, 1, 1);
  std::printf("one slot                 %7.1f s   %.3f x (24 x D)   target <= 1.10   %.3f x serial\n",
              one, one / model_time, one / serial);
  const double four = run(5, 4, 4);
  std::printf("four slots, parallel 4   %7.1f s   %.3f x serial      target <= 0.35\n", four,
              four / serial);

  report_memory();
  return 0;
}
