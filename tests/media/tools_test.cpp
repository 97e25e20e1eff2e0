/*
 * Tests how external tools such as ffmpeg and ffprobe are found and run, and how scratch folders
 * are named. Each tool is a shell script written into a TempDir by script(). PATH, TMPDIR and the
 * LUMBRA_FFMPEG and LUMBRA_FFPROBE variables are set through EnvVar for one scope. Tests that
 * depend on the per-process lookup cache run inside EXPECT_EXIT children, so each starts with an
 * empty cache. run_tool is checked for exit-code handling, stderr tails, argument passing, the
 * output cap, both pipes filling at once and time limits.
 */
#include "media/tools.h"
#include "media/scratch.h"
#include "platform/process.h"
#include "platform/texts.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

namespace lumbra {
namespace {

namespace fs = std::filesystem;
using test::EnvVar;
using test::TempDir;

// A shell script standing in for a tool.
std::string script(const TempDir& t, const std::string& relative, const std::string& body,
                   bool executable = true) {
  // The shebang makes the file run under /bin/sh when it is executed directly.
  const std::string path = t.file(relative, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), executable ? 0755 : 0644);
  return path;
}

TEST(ToolsSearch, EnvironmentThenProgramFolderThenPath) {
  TempDir t;
  const std::string program = t.dir("app");
  const std::string in_bin = script(t, "app/bin/ffmpeg", "exit 0");
  const std::string beside = script(t, "app/ffmpeg", "exit 0");
  const std::string on_path = script(t, "path2/ffmpeg", "exit 0");
  const std::string named = script(t, "anywhere/not-ffmpeg", "exit 0");
  script(t, "path1/ffprobe", "exit 0");
  // PATH lists path1 before path2. path1 holds only ffprobe, so ffmpeg has to be found in path2.
  EnvVar path("PATH", t.str() + "/path1:" + t.str() + "/path2");

  {
    EnvVar env("LUMBRA_FFMPEG", named);
    // The environment variable wins even though the file it names is not called ffmpeg.
    EXPECT_EQ(search_tool(ToolKind::Ffmpeg, program), named);
  }
  // A folder, a path that does not exist and an empty value are all ignored, and the search falls
  // back to the program's bin folder.
  for (const std::string& ignored : {t.str() + "/app", t.str() + "/missing", std::string()}) {
    EnvVar env("LUMBRA_FFMPEG", ignored);
    EXPECT_EQ(search_tool(ToolKind::Ffmpeg, program), in_bin) << ignored;
  }
  fs::remove(in_bin);
  // Once bin/ffmpeg is gone, the program folder itself comes next, and after it PATH.
  EXPECT_EQ(search_tool(ToolKind::Ffmpeg, program), beside);
  fs::remove(beside);
  EXPECT_EQ(search_tool(ToolKind::Ffmpeg, program), on_path);
  // With no program folder, the search goes straight to PATH.
  EXPECT_EQ(search_tool(ToolKind::Ffmpeg, std::nullopt), on_path);
  // Only the tool's own file name counts, and it must be runnable.
  fs::remove(on_path);
  EXPECT_EQ(search_tool(ToolKind::Ffmpeg, program), std::nullopt);
  script(t, "path2/ffmpeg", "exit 0", /*executable=*/false);
  // A file with the right name but no execute permission counts as not found.
  EXPECT_EQ(search_tool(ToolKind::Ffmpeg, program), std::nullopt);
  EXPECT_EQ(search_tool(ToolKind::Ffprobe, program), t.str() + "/path1/ffprobe");
}

TEST(ToolsSearch, LookedUpOncePerProcess) {
  // In a freshly started copy of this program, so the cache starts empty.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child expects both lookups to fail. The first finds nothing on an empty PATH, and the
  // second still fails after LUMBRA_FFPROBE is set, which shows the first result was cached.
  EXPECT_EXIT(
      {
        TempDir t;
        ::setenv("PATH", t.dir("empty").c_str(), 1);
        ::unsetenv("LUMBRA_FFPROBE");
        const bool missing_first = !locate_tool(ToolKind::Ffprobe);
        ::setenv("LUMBRA_FFPROBE", script(t, "ffprobe", "exit 0").c_str(), 1);
        const bool still_missing = !locate_tool(ToolKind::Ffprobe);
        std::exit(missing_first && still_missing ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ToolsRun, ExitCodeDecidesAndTheMessageKeepsTheLastFourLines) {
  TempDir t;
  // Standard error holds blank lines, a whitespace-only line, a tab-only line and a CRLF. The
  // message keeps only the last four non-blank lines, with the \r trimmed.
  const std::string failing =
      script(t, "bin/ffmpeg",
             "printf 'one\\n\\ntwo\\n   \\nthree\\r\\nfour\\n\\t\\nfive\\nsix\\n\\n' >&2; exit 3");
  const ToolRun failed = run_tool(failing, {});
  ASSERT_FALSE(failed);
  // The tool is named by its file name, ffmpeg, not by its full path.
  EXPECT_EQ(failed.error(), "ffmpeg 退出码 3：three | four | five | six");

  // Output on standard error does not fail a run that exits with 0, and standard output comes back
  // unchanged.
  const std::string noisy = script(t, "noisy", "echo warning >&2; printf 'picture'");
  const ToolRun ok = run_tool(noisy, {});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->out, "picture");
  EXPECT_EQ(ok->exit_code, 0);

  const std::string silent = script(t, "silent", "exit 1");
  // With nothing on standard error, the message ends right after the colon.
  EXPECT_EQ(run_tool(silent, {}).error(), "silent 退出码 1：");

  // Far more than is kept of standard error: its end still says why.
  const std::string verbose = script(t, "verbose", "seq 1 1000000 >&2; exit 2");
  // The last four of seq's million lines are 999997 through 1000000.
  EXPECT_EQ(run_tool(verbose, {}).error(), "verbose 退出码 2：999997 | 999998 | 999999 | 1000000");
}

TEST(ToolsRun, ArgumentsPassVerbatimAndStdinIsClosed) {
  TempDir t;
  const std::string echo =
      script(t, "echo-args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done; cat");
  // Spaces, a dollar sign, quotes, an empty string and a semicolon must each arrive as one literal
  // argument, which shows that no shell parses them.
  const ToolRun run = run_tool(echo, {"a b", "$HOME", "'q'", "", "古镇;rm -rf /"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "[a b][$HOME]['q'][][古镇;rm -rf /]");
}

TEST(ToolsRun, StartFailureNamesTheProgram) {
  const ToolRun run = run_tool("/no/such/ffmpeg", {});
  ASSERT_FALSE(run);
  // The message carries the full path plus the operating system's error text and code.
  EXPECT_EQ(run.error(), "启动 /no/such/ffmpeg 失败：No such file or directory (os error 2)");
}

TEST(ToolsRun, BothStreamsFullAtOnceDoNotDeadlock) {
  TempDir t;
  const std::string chatty =
      script(t, "chatty", "head -c 3000000 /dev/zero >&2; head -c 3000000 /dev/zero; exit 0");
  const ToolRun run = run_tool(chatty, {});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out.size(), 3000000u);
  EXPECT_EQ(run->err.size(), platform::ERR_TAIL_BYTES);  // only its end is kept
}

TEST(ToolsRun, OutputCapIsInclusive) {
  TempDir t;
  // 268435456 is 2^28 bytes. The at-cap script writes exactly MAX_TOOL_OUTPUT and must succeed,
  // while one byte more must fail with the byte count in the message.
  const std::string at_cap = script(t, "at", "head -c 268435456 /dev/zero");
  const std::string over = script(t, "over", "head -c 268435457 /dev/zero");
  const ToolRun ok = run_tool(at_cap, {});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->out.size(), MAX_TOOL_OUTPUT);
  EXPECT_EQ(run_tool(over, {}).error(), "输出过大（268435457 字节），命令参数可能不对");
}

TEST(ToolsRun, ARunPastItsTimeLimitIsKilledWithAClearText) {
  // The real ffmpeg, handed a named pipe nobody writes to, blocks in open for ever.
  TempDir t;
  const std::string fifo = t.str() + "/stuck.mov";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const auto ffmpeg = search_tool(ToolKind::Ffmpeg, std::nullopt);
  ASSERT_TRUE(ffmpeg);
  // The third argument is the time limit, here one second.
  const ToolRun run = run_tool(*ffmpeg, {"-i", fifo, "-f", "null", "-"}, std::chrono::seconds(1));
  ASSERT_FALSE(run);
  // The message gives the limit in whole seconds and names the tool by its file name.
  EXPECT_EQ(run.error(), "ffmpeg 运行超过 1 秒仍未结束，已强制停止");

  // Within its limit a run is untouched.
  const std::string quick = script(t, "quick", "printf done");
  const ToolRun ok = run_tool(quick, {}, TOOL_TIME_LIMIT);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->out, "done");
}

TEST(ToolsInput, OnlyRegularFilesAreHandedToTools) {
  TempDir t;
  const std::string file = t.file("a.jpg", "x");
  const std::string fifo = t.str() + "/pipe.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string link = t.str() + "/link.jpg";
  fs::create_symlink(file, link);
  struct Case {
    std::string path;
    bool refused;
  };
  // A symlink to a regular file passes, so the check follows links; only the FIFO and the folder
  // are refused.
  const std::vector<Case> cases = {
      {file, false},
      {link, false},
      {t.str() + "/missing.jpg", false},  // the tool says why
      {fifo, true},
      {t.dir("folder.jpg"), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refuse_special_file(c.path),
              c.refused ? std::optional<std::string>(NOT_REGULAR_FILE) : std::nullopt)
        << c.path;

  // Names are never protocol addresses or patterns.
  EXPECT_EQ(file_argument("pipe:1"), "file:pipe:1");
  // image2 with pattern_type none stops "%03d" in the name from being expanded into a sequence.
  EXPECT_EQ(picture_input("/p/IMG_%03d.jpg"),
            (std::vector<std::string>{"-f", "image2", "-pattern_type", "none", "-i",
                                      "file:/p/IMG_%03d.jpg"}));
}

TEST(ToolsVersions, FirstLineOrAPlaceholder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh lookup cache
  // The ffmpeg script prints a CRLF-ended first line, so the detail keeps only the path and
  // "ffmpeg version 9.9". The ffprobe script exits with 1, yet its row is still ok and carries a
  // placeholder text.
  EXPECT_EXIT(
      {
        TempDir t;
        ::setenv("LUMBRA_FFMPEG",
                 script(t, "ff", "printf 'ffmpeg version 9.9\\r\\nmore\\n'").c_str(), 1);
        ::setenv("LUMBRA_FFPROBE", script(t, "fp", "exit 1").c_str(), 1);
        const auto rows = tool_versions();
        const bool ok = rows.size() == 2 && rows[0].name == "ffmpeg" && rows[0].ok &&
                        rows[0].detail == t.str() + "/ff — ffmpeg version 9.9" &&
                        rows[1].name == "ffprobe" && rows[1].ok &&
                        rows[1].detail == t.str() + "/fp — （无法获取版本）";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // With an empty PATH and neither variable set, both rows are not ok, and require_ffmpeg fails
  // with the FFMPEG_NOT_FOUND text.
  EXPECT_EXIT(
      {
        TempDir t;
        ::setenv("PATH", t.dir("empty").c_str(), 1);
        ::unsetenv("LUMBRA_FFMPEG");
        ::unsetenv("LUMBRA_FFPROBE");
        const auto rows = tool_versions();
        const bool ok = !rows[0].ok && rows[0].detail == "未找到" && !rows[1].ok &&
                        !require_ffmpeg() &&
                        require_ffmpeg().error() == platform::texts::FFMPEG_NOT_FOUND;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Scratch, NamesCountUpAndFailWhenAllAreTaken) {
  TempDir t;
  EnvVar tmp("TMPDIR", t.str());
  const std::string prefix = "lumbra-prev";
  // A name is made of TMPDIR, the prefix, the process id, an underscore and a counter that starts
  // at 0.
  const std::string first = fmt::format("{}/{}{}_", t.str(), prefix, ::getpid());
  // Taking counter 0 in advance makes create_scratch_dir move on to counter 1.
  t.dir(fs::path(first + "0").filename().string());
  auto made = create_scratch_dir(prefix);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->string(), first + "1");
  remove_scratch_dir(*made);
  EXPECT_FALSE(fs::exists(*made));
  // Plain files at counters 0 through 63 block every name tried, so creation fails instead of
  // counting on.
  for (int n = 0; n < 64; ++n) t.file(fs::path(first + std::to_string(n)).filename().string());
  EXPECT_FALSE(create_scratch_dir(prefix));
  // A TMPDIR that does not exist also makes creation fail.
  EnvVar missing("TMPDIR", t.str() + "/does-not-exist");
  EXPECT_FALSE(create_scratch_dir("lumbra_montage_"));
}

}  // namespace
}  // namespace lumbra
