#pragma once
// Finding and running ffmpeg and ffprobe.

#include "contract/expected.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumbra {

enum class ToolKind { Ffmpeg, Ffprobe };

struct ToolOutput {
  std::string out;  // bytes
  std::string err;  // bytes
  int exit_code = 0;
};

struct ToolStatus {
  std::string name;  // "ffmpeg" / "ffprobe"
  bool ok = false;
  std::string detail;
};

inline constexpr std::size_t MAX_TOOL_OUTPUT = 268435456;  // 256 MiB

// The tool's path, looked up once per process and then remembered, found or not:
// $LUMBRA_FFMPEG / $LUMBRA_FFPROBE naming an existing regular file, then bin/
// beside the executable, the executable's folder, then each PATH entry, with
// the system's names and rules (platform/programs.h: "ffmpeg.exe" on Windows).
// Paths as run_process takes them (platform::os_path).
std::optional<std::string> locate_tool(ToolKind kind);

// The ffmpeg path, or the five-line text telling the user how to install it.
Expected<std::string> require_ffmpeg();

// Far longer than any healthy run (a frame or a probe takes seconds even on
// large files), short enough that one stuck file cannot stall a whole batch.
inline constexpr std::chrono::seconds TOOL_TIME_LIMIT{120};

// Runs a tool to completion; the exit code alone decides success. A run that
// passes `time_limit` is killed with everything it started.
// Error texts: "启动 {path} 失败：{error}", "{tool} 退出码 {code}：{tail}",
// "输出过大（{n} 字节），命令参数可能不对", "{tool} 运行超过 {n} 秒仍未结束，已强制停止".
using ToolRun = Expected<ToolOutput>;
ToolRun run_tool(const std::string& program, const std::vector<std::string>& args,
                 std::chrono::milliseconds time_limit = TOOL_TIME_LIMIT);

// Tools are only handed regular files: opening a named pipe or a device can
// block a tool for ever. The text for a path that exists but is not one;
// none otherwise (a missing file is left to the tool to report).
inline constexpr const char* NOT_REGULAR_FILE = "不是普通文件（例如命名管道或设备），已跳过";
std::optional<std::string> refuse_special_file(const std::string& path);

// A path as a tool argument, never read as a protocol address ("http:…",
// "pipe:1") or an option.
std::string file_argument(const std::string& path);
// The input arguments for one still picture: the image reader is asked for
// explicitly and told that "%d" or "*" in the name are plain characters.
std::vector<std::string> picture_input(const std::string& path);

// Two rows, ffmpeg then ffprobe, for the environment check.
std::vector<ToolStatus> tool_versions();

// The lookup rules without the process-wide cache; `program_folder` is the
// running program's folder (none when unknown).
std::optional<std::string> search_tool(ToolKind kind,
                                       const std::optional<std::string>& program_folder);
// The "{tool} 退出码 {code}：{tail}" text for a failed run.
std::string exit_code_error(const std::string& program, int code, std::string_view err);

}  // namespace lumbra
