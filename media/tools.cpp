#include "media/tools.h"

#include "contract/unicode.h"
#include "platform/cancel.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/texts.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>

namespace lumbra {

namespace {

namespace fs = std::filesystem;

struct ToolNames {
  const char* base;
  const char* env;
};

ToolNames names_of(ToolKind kind) {
  return kind == ToolKind::Ffmpeg ? ToolNames{"ffmpeg", "LUMBRA_FFMPEG"}
                                  : ToolNames{"ffprobe", "LUMBRA_FFPROBE"};
}

// A regular file (links followed) that we may run.
bool usable_program(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::string version_line(const std::string& path) {
  static const std::string unknown = "（无法获取版本）";
  const auto run = platform::run_process(path, {"-version"}, MAX_TOOL_OUTPUT, TOOL_TIME_LIMIT);
  if (run.timed_out) return unknown;
  if (!run.result) return unknown;
  const std::string& out = run.result->out;
  if (out.empty() || platform::path_to_text(out) != out) return unknown;
  std::string line = out.substr(0, out.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::optional<std::string> search_tool(ToolKind kind,
                                       const std::optional<std::string>& program_folder) {
  const ToolNames names = names_of(kind);
  if (const char* named = std::getenv(names.env); named && usable_program(named))
    return std::string(named);

  if (program_folder) {
    const fs::path folder(*program_folder);
    for (const fs::path& candidate : {folder / "bin" / names.base, folder / names.base})
      if (usable_program(candidate.string())) return candidate.string();
  }

  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    for (;;) {
      const std::size_t colon = rest.find(':');
      std::string entry(rest.substr(0, colon));
      if (entry.empty()) entry = ".";  // as the shell reads an empty entry
      const std::string candidate = (fs::path(entry) / names.base).string();
      if (usable_program(candidate)) return candidate;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::nullopt;
}

std::optional<std::string> locate_tool(ToolKind kind) {
  static const std::optional<std::string> program_folder = []() -> std::optional<std::string> {
    if (auto exe = platform::executable_path()) return fs::path(*exe).parent_path().string();
    return std::nullopt;
  }();
  // Looked up once per process: a tool installed later is found after a restart.
  static const std::optional<std::string> ffmpeg = search_tool(ToolKind::Ffmpeg, program_folder);
  static const std::optional<std::string> ffprobe = search_tool(ToolKind::Ffprobe, program_folder);
  return kind == ToolKind::Ffmpeg ? ffmpeg : ffprobe;
}

Expected<std::string> require_ffmpeg() {
  if (auto path = locate_tool(ToolKind::Ffmpeg)) return *path;
  return Failure{platform::texts::FFMPEG_NOT_FOUND};
}

std::string exit_code_error(const std::string& program, int code, std::string_view err) {
  std::string tool = fs::path(program).filename().string();
  if (tool.empty() || platform::path_to_text(tool) != tool) tool = "ffmpeg";

  // The last four lines that say something, oldest first.
  const std::string text = platform::path_to_text(err);
  std::deque<std::string_view> kept;
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (unicode::trim_white_space(line).empty()) continue;
    kept.push_back(line);
    if (kept.size() > 4) kept.pop_front();
  }
  std::string tail;
  for (const auto& line : kept) {
    if (!tail.empty()) tail += " | ";
    tail += line;
  }
  return fmt::format("{} 退出码 {}：{}", tool, code, tail);
}

std::optional<std::string> refuse_special_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return std::string(NOT_REGULAR_FILE);
  return std::nullopt;
}

std::string file_argument(const std::string& path) {
  return "file:" + path;
}

std::vector<std::string> picture_input(const std::string& path) {
  return {"-f", "image2", "-pattern_type", "none", "-i", file_argument(path)};
}

ToolRun run_tool(const std::string& program, const std::vector<std::string>& args,
                 std::chrono::milliseconds time_limit) {
  auto captured = platform::run_process(program, args, MAX_TOOL_OUTPUT, time_limit);
  if (captured.cancelled) return Failure{platform::CANCELLED_TEXT};
  if (!captured.result)
    return Failure{fmt::format("启动 {} 失败：{}", program, captured.failure.error)};
  if (captured.timed_out) {
    std::string tool = fs::path(program).filename().string();
    if (tool.empty() || platform::path_to_text(tool) != tool) tool = "ffmpeg";
    const auto limit = std::chrono::ceil<std::chrono::seconds>(time_limit).count();
    return Failure{fmt::format("{} 运行超过 {} 秒仍未结束，已强制停止", tool, limit)};
  }
  auto& result = *captured.result;
  if (result.exit_code != 0) return Failure{exit_code_error(program, result.exit_code, result.err)};
  if (captured.out_size > MAX_TOOL_OUTPUT)
    return Failure{fmt::format("输出过大（{} 字节），命令参数可能不对", captured.out_size)};
  return ToolOutput{std::move(result.out), std::move(result.err), 0};
}

std::vector<ToolStatus> tool_versions() {
  std::vector<ToolStatus> rows;
  for (ToolKind kind : {ToolKind::Ffmpeg, ToolKind::Ffprobe}) {
    ToolStatus row{names_of(kind).base, false, "未找到"};
    if (const auto path = locate_tool(kind)) {
      row.ok = true;
      row.detail = *path + " — " + version_line(*path);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace lumbra
