#pragma once
// Finding and running ffmpeg and ffprobe.

#include "contract/expected.h"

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
// beside the executable, the executable's folder, then each PATH entry.
std::optional<std::string> locate_tool(ToolKind kind);

// The ffmpeg path, or the five-line text telling the user how to install it.
Expected<std::string> require_ffmpeg();
extern const char* const FFMPEG_NOT_FOUND;

// Runs a tool to completion; the exit code alone decides success.
// Error texts: "启动 {path} 失败：{error}", "{tool} 退出码 {code}：{tail}",
// "输出过大（{n} 字节），命令参数可能不对".
using ToolRun = Expected<ToolOutput>;
ToolRun run_tool(const std::string& program, const std::vector<std::string>& args);

// Two rows, ffmpeg then ffprobe, for the environment check.
std::vector<ToolStatus> tool_versions();

// The lookup rules without the process-wide cache; `program_folder` is the
// running program's folder (none when unknown).
std::optional<std::string> search_tool(ToolKind kind,
                                       const std::optional<std::string>& program_folder);
// The "{tool} 退出码 {code}：{tail}" text for a failed run.
std::string exit_code_error(const std::string& program, int code, std::string_view err);

}  // namespace lumbra
