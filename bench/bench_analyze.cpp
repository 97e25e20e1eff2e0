// The analysis' own overhead: analyze_files on (a) a 24-megapixel JPEG and
// (b) a 60-second 1080p H.264 clip with four frames, against the very same
// ffmpeg/ffprobe command lines run directly, in the same run, with a fake
// model service that answers at once. Prints the ratios and peak memory.
//   bench_analyze [--runs R]

#include "media/frames.h"
#include "media/pipeline.h"
#include "media/tools.h"
#include "tests/support/fake_ollama.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/temp_dir.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

// POSIX declares no header for environ; it is passed to posix_spawn so each tool runs with this
// process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace lumbra;

// Takes the vector by value, so sorting leaves the caller's samples alone. It needs at least one
// value. For an even count it picks the upper middle: four runs sorted as 1, 2, 3, 4 give index 2,
// that is 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs a command with its standard output into `out_file`, as a script would.
void run_direct(const std::vector<std::string>& argv, const std::string& out_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Stdin comes from /dev/null, so a tool that reads its input can never wait on or consume the
  // terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The file is truncated, so each run overwrites what the previous run left.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // posix_spawn does no PATH search, so argv[0] must be a path to the executable itself.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
    throw std::runtime_error("spawn failed");
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // A tool that exits non-zero or is killed by a signal aborts the whole benchmark.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("command failed: " + argv[0]);
}

// `before` goes ahead of -i so options such as -ss seek the input. min() fits the frame inside a
// box-by-box square without enlarging it: 6000 x 4000 at box 1280 comes out about 1280 x 853.
// Exactly one MJPEG frame is written to stdout.
std::vector<std::string> still_args(const std::string& ffmpeg, const std::string& input,
                                    unsigned box, const std::vector<std::string>& before) {
  std::vector<std::string> a = {ffmpeg, "-hide_banner", "-loglevel", "error"};
  a.insert(a.end(), before.begin(), before.end());
  a.insert(
      a.end(),
      {"-i", input, "-vf",
       fmt::format("scale='min(iw,{0})':'min(ih,{0})':force_original_aspect_ratio=decrease", box),
       "-frames:v", "1", "-an", "-f", "image2pipe", "-c:v", "mjpeg", "-q:v", "3", "pipe:1"});
  return a;
}

std::vector<std::string> probe_args(const std::string& ffprobe, const std::string& input) {
  return {ffprobe, "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", input};
}

// The command lines the analysis runs for the photo: decode, then probe for a date.
void photo_direct(const std::string& ffmpeg, const std::string& ffprobe, const std::string& photo,
                  const std::string& dir) {
  run_direct(still_args(ffmpeg, photo, 1280, {}), dir + "/photo.jpg");
  run_direct(probe_args(ffprobe, photo), dir + "/probe.json");
}

// For the clip: probe, four seeks, then the montage over the saved frames.
void video_direct(const std::string& ffmpeg, const std::string& ffprobe, const std::string& clip,
                  const std::string& dir) {
  run_direct(probe_args(ffprobe, clip), dir + "/probe.json");
  // Input 0 is a black lavfi canvas, and the four saved frames follow it as further inputs.
  std::vector<std::string> montage = {
      ffmpeg, "-hide_banner", "-loglevel", "error",
      "-f",   "lavfi",        "-i",        "color=c=black:s=1298x738"};
  // Seeks are spread evenly over the 60-second fixture and avoid both ends: i = 1 to 4 gives
  // 12.000, 24.000, 36.000 and 48.000 s. Frames are saved as 0.jpg to 3.jpg.
  for (int i = 1; i <= 4; ++i) {
    const std::string frame = fmt::format("{}/{}.jpg", dir, i - 1);
    run_direct(still_args(ffmpeg, clip, 640, {"-ss", fmt::format("{:.3f}", 60.0 * i / 5)}), frame);
    montage.insert(montage.end(), {"-i", frame});
  }
  montage.insert(montage.end(),
                 {"-filter_complex", montage_filter(montage_layout(4), 4), "-map", "[o3]",
                  "-frames:v", "1", "-q:v", "2", "-f", "image2pipe", "-c:v", "mjpeg", "pipe:1"});
  run_direct(montage, dir + "/montage.jpg");
}

// On Linux ru_maxrss is in KiB. For RUSAGE_CHILDREN it is the largest single waited-for child, not
// a sum.
long peak_kib(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  // Arguments are read in pairs; unknown flags and a trailing flag without a value are ignored.
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);

  test::TempDir dir;
  // Both tools must be found, since the optionals are dereferenced directly.
  const std::string ffmpeg = *search_tool(ToolKind::Ffmpeg, std::nullopt);
  const std::string ffprobe = *search_tool(ToolKind::Ffprobe, std::nullopt);
  std::printf("making fixtures in %s ...\n", dir.str().c_str());
  const std::string photo = test::make_still(dir.str() + "/big.jpg", "testsrc2=s=6000x4000");
  const std::string clip =
      test::make_clip(dir.str() + "/clip.mp4", "testsrc2=s=1920x1080:d=60:r=25",
                      {"-c:v", "libx264", "-preset", "veryfast", "-g", "200"});
  // Both cases share this folder, so every run overwrites the same output files.
  const std::string scratch = dir.dir("direct");

  test::FakeOllama fake;
  // The fake answers at once, so the timings measure the tool runs and our own work, not a model.
  fake.set_default_generate(test::FakeReply::answer(R"({"content":"测试画面","location":""})"));
  AppSettings settings;
  settings.frame_count = 4;
  const OllamaConfig config{fake.endpoint(), settings.ollama_model, 600};
  const ProgressSink quiet = [](std::size_t, std::size_t, const std::string&) {};

  struct Case {
    const char* name;
    MediaFile file;
    void (*direct)(const std::string&, const std::string&, const std::string&, const std::string&);
  } cases[] = {{"24 MP JPEG", {photo, MediaKind::Photo}, photo_direct},
               {"60 s 1080p clip, 4 frames", {clip, MediaKind::Video}, video_direct}};

  for (const auto& c : cases) {
    std::vector<double> ours, direct;
    const auto time_direct = [&] {
      const auto t0 = Clock::now();
      c.direct(ffmpeg, ffprobe, c.file.path, scratch);
      direct.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    };
    const auto time_ours = [&] {
      const auto t0 = Clock::now();
      // The gate is built inside the timed region, so its setup counts toward analyze_files' time.
      ModelGate gate;
      const auto results = analyze_files({c.file}, settings, config, quiet, gate, {});
      ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      // Checked after timing, so a failed analysis stops the benchmark instead of yielding a
      // meaningless ratio.
      if (results[0].error) throw std::runtime_error(*results[0].error);
    };
    for (int r = 0; r < runs; ++r) {
      // Alternate who goes first, so neither always meets the warmer cache.
      if (r % 2 == 0) {
        time_direct();
        time_ours();
      } else {
        time_ours();
        time_direct();
      }
    }
    // Direct 200 ms against analyze_files 220 ms prints ratio 1.100, within the 1.15 target.
    const double d = median(direct), o = median(ours);
    std::printf("%-28s direct %8.1f ms   analyze_files %8.1f ms   ratio %.3f (target <= 1.15)\n",
                c.name, d, o, o / d);
  }
  std::printf("peak memory: this process %ld MiB, largest child %ld MiB\n",
              peak_kib(RUSAGE_SELF) / 1024, peak_kib(RUSAGE_CHILDREN) / 1024);
  return 0;
}
