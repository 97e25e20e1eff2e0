// scan_media over 100,000 files in 1,000 folders, against `find` over the same
// tree in the same run, both with a warm cache. Prints the ratio of medians.
//   bench_scan [--files-per-folder N] [--runs R]

#include "app/scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Takes the vector by value so sorting leaves the caller's samples alone; with 7 runs it returns
// index 3, the fourth smallest, and with an even count the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Lays out 10 top folders of 100 subfolders each, 1,000 in all. File extensions cycle through the
// list by index, so every folder holds a mix of media and non-media files, some with upper-case
// extensions.
void build_tree(const fs::path& root, int files_per_folder) {
  static const char* extensions[] = {"mp4", "MOV", "jpg", "CR3", "txt", "png", "mkv", "xmp"};
  for (int top = 0; top < 10; ++top) {
    for (int sub = 0; sub < 100; ++sub) {
      const fs::path folder =
          root / fmt::format("trip {:02d}", top) / fmt::format("day-{:03d}", sub);
      fs::create_directories(folder);
      for (int i = 0; i < files_per_folder; ++i) {
        // A temporary stream creates an empty file and closes it at the end of the statement.
        std::ofstream(folder / fmt::format("DSC_{:05d}.{}", i, extensions[i % 8]));
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int files_per_folder = 100;
  int runs = 7;
  std::string keep;  // --root DIR: use (and keep) an existing tree, e.g. for profiling
  // Options are read in pairs, so a final flag with no value is ignored, as is any unknown flag;
  // atoi gives 0 for text that is not a number.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--files-per-folder") == 0) files_per_folder = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--root") == 0) keep = argv[i + 1];
  }
  // The process id keeps concurrent runs from sharing or deleting each other's tree.
  const fs::path root =
      keep.empty() ? fs::temp_directory_path() / fmt::format("lumbra-bench-scan-{}", ::getpid())
                   : fs::path(keep);
  // An existing root is used as it is, whatever it holds, so --files-per-folder has no effect on
  // it.
  if (!fs::exists(root)) {
    std::printf("building %d files in 1000 folders under %s\n", files_per_folder * 1000,
                root.c_str());
    build_tree(root, files_per_folder);
  }

  // Quoting is needed because the folder names contain spaces; discarding the output keeps
  // printing out of the timing.
  const std::string find_cmd = fmt::format("find '{}' -type f > /dev/null", root.string());
  std::size_t found = 0;
  // Warm the cache for both.
  if (std::system(find_cmd.c_str()) != 0) return 1;
  found = lumbra::scan_media({root.string()}, lumbra::MediaTarget::Both).size();

  std::vector<double> find_ms, scan_ms;
  // Each run times find and then scan_media back to back, so both see the same cache state.
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    if (std::system(find_cmd.c_str()) != 0) return 1;
    auto t1 = Clock::now();
    found = lumbra::scan_media({root.string()}, lumbra::MediaTarget::Both).size();
    auto t2 = Clock::now();
    find_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    scan_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double f = median(find_ms), s = median(scan_ms);
  std::printf("find:       %8.1f ms (median of %d)\n", f, runs);
  std::printf("scan_media: %8.1f ms (median of %d, %zu media files)\n", s, runs, found);
  std::printf("ratio scan_media / find: %.2f (target <= 1.5)\n", s / f);
  // Only a tree this run built is deleted; a --root tree is kept.
  if (keep.empty()) fs::remove_all(root);
  return 0;
}
