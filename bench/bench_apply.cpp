// apply (a real run, its journal included) over 10,000 analysed files in 100
// folders, and undo of that batch, each against a plain loop of rename calls
// over the same files; then the same with two companion files (.xmp, .srt)
// beside each file, which apply renames with it: 30,000 renames either way.
// Prints the ratios of medians.
//   bench_apply [--runs R]

#include "app/apply.h"
#include "app/journal.h"
#include "app/undo.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// CPU time of this thread (user + system), which other load on the machine
// disturbs far less than the wall clock.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

bool run_case(const fs::path& base, int sidecars, int runs) {
  const fs::path root =
      base / fmt::format("lumbra-bench-apply-{}-{}", ::getpid(), sidecars);
  const fs::path logs = root / "logs";
  fs::create_directories(logs);
  ::setenv("TMPDIR", logs.c_str(), 1);
  ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);

  lumbra::Session session;
  std::vector<lumbra::AnalysisResult> results;
  std::vector<std::pair<std::string, std::string>> back;  // new path -> old path
  for (int folder = 0; folder < 100; ++folder) {
    const fs::path dir = root / fmt::format("2023-10 上里古镇 {:03d}", folder);
    fs::create_directories(dir);
    for (int i = 0; i < 100; ++i) {
      const fs::path file = dir / fmt::format("DSC_{:04d}.JPG", i);
      std::ofstream(file) << "x";
      const std::string stem = fmt::format("DSC_{:04d}", i);
      const std::string proposed = fmt::format("2023-10-05_上里古镇_古镇石桥流水_DSC_{:04d}", i);
      const char* endings[] = {".xmp", ".SRT"};
      for (int k = 0; k < sidecars; ++k) {
        std::ofstream(dir / (stem + endings[k])) << "s";
        back.emplace_back((dir / (proposed + endings[k])).string(), (dir / (stem + endings[k])).string());
      }
      lumbra::AnalysisResult r;
      r.path = file.string();
      r.kind = lumbra::MediaKind::Photo;
      r.proposed_name = fmt::format("2023-10-05_上里古镇_古镇石桥流水_DSC_{:04d}", i);
      back.emplace_back((dir / (r.proposed_name + ".jpg")).string(), r.path);
      results.push_back(std::move(r));
    }
  }
  session.store_results(std::move(results));
  lumbra::FileOps files;

  // Each run: apply, then undo, then the same renames as plain loops both ways.
  std::vector<double> ours, plain, ours_cpu, plain_cpu, undo_ms, back_ms;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    const double c0 = cpu_ms();
    const auto outcome = lumbra::apply(session, false, files);
    const auto t1 = Clock::now();
    const double c1 = cpu_ms();
    if (!outcome.ok() || outcome.value()["renamed"].size() * (1 + sidecars) != back.size()) {
      std::fprintf(stderr, "apply did not rename every file: %s\n",
                   outcome.ok() ? "" : outcome.error().c_str());
      return false;
    }
    const auto undone = lumbra::undo(outcome.value()["logPath"], files);
    const auto t2 = Clock::now();
    if (!undone.ok() || undone.value() != back.size()) {
      std::fprintf(stderr, "undo restored %s\n", undone.ok() ? "too few" : undone.error().c_str());
      return false;
    }
    const auto t3 = Clock::now();
    const double c3 = cpu_ms();
    for (const auto& [now, before] : back)
      if (std::rename(before.c_str(), now.c_str()) != 0) return false;
    const auto t4 = Clock::now();
    const double c4 = cpu_ms();
    for (const auto& [now, before] : back)
      if (std::rename(now.c_str(), before.c_str()) != 0) return false;
    const auto t5 = Clock::now();
    const auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    ours.push_back(ms(t0, t1));
    undo_ms.push_back(ms(t1, t2));
    plain.push_back(ms(t3, t4));
    back_ms.push_back(ms(t4, t5));
    ours_cpu.push_back(c1 - c0);
    plain_cpu.push_back(c4 - c3);
  }
  const double o = median(ours), p = median(plain), u = median(undo_ms), b = median(back_ms);
  std::printf("%d companions each\n", sidecars);
  std::printf("rename loop: %8.1f ms wall, %8.1f ms cpu (median of %d, %zu files)\n", p,
              median(plain_cpu), runs, back.size());
  std::printf("apply:       %8.1f ms wall, %8.1f ms cpu (journal synced every %zu renames)\n", o,
              median(ours_cpu), lumbra::JOURNAL_SYNC_EVERY);
  std::printf("ratio apply / rename loop: %.2f wall, %.2f cpu (target <= 2)\n", o / p,
              median(ours_cpu) / median(plain_cpu));
  std::printf("undo:        %8.1f ms wall; rename loop back %8.1f ms\n", u, b);
  std::printf("ratio undo / rename loop: %.2f wall (target <= 2)\n", u / b);
  fs::remove_all(root);
  return true;
}

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  // Each case points TMPDIR into its own folder, which it removes at the end.
  const fs::path base = fs::temp_directory_path();
  for (int sidecars : {0, 2})
    if (!run_case(base, sidecars, runs)) return 1;
  return 0;
}
