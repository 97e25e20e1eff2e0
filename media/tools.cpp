/*
 * Finds ffmpeg and ffprobe and runs them. locate_tool caches what search_tool finds, per kind, for
 * the whole process. run_tool turns a platform::run_process capture into either the output bytes
 * or one error text, checking in a fixed order: cancel, start failure, timeout, exit code, output
 * size. exit_code_error and tool_name shape what the page shows.
 */
#include "media/tools.h"

#include "contract/unicode.h"
#include "platform/cancel.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/programs.h"
#include "platform/texts.h"

#include <fmt/format.h>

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

// `name` in `folder`, both as run_process takes them.
std::string in_folder(const std::string& folder, const std::string& name) {
  // The two parts are joined in the native form and then converted back.
  return platform::os_path(
      (fs::path(platform::os_native(folder)) / platform::os_native(name)).native());
}

// Bytes a tool wrote (or a name) as text: well-formed UTF-8 kept, the rest escaped.
std::string bytes_as_text(std::string_view bytes) {
  std::string text;
  platform::append_bytes_as_path_text(text, bytes);
  return text;
}

// The program's file name for messages; "ffmpeg" when it has none to show.
std::string tool_name(const std::string& program) {
  std::string tool = platform::os_path(fs::path(platform::os_native(program)).filename().native());
  // A name that bytes_as_text would change, such as one that is not well-formed UTF-8, is replaced
  // rather than shown escaped; an empty file name is replaced too.
  if (tool.empty() || bytes_as_text(tool) != tool) tool = "ffmpeg";
  return tool;
}

std::string version_line(const std::string& path) {
  static const std::string unknown = "（无法获取版本）";
  const auto run = platform::run_process(path, {"-version"}, MAX_TOOL_OUTPUT, TOOL_TIME_LIMIT);
  // Every kind of failure gives the same fixed text: a timeout, a failed start, empty output, or
  // output that is not well-formed UTF-8.
  if (run.timed_out) return unknown;
  if (!run.result) return unknown;
  const std::string& out = run.result->out;
  if (out.empty() || bytes_as_text(out) != out) return unknown;
  // Only the first line is kept, without its carriage return; output with no newline is kept
  // whole, because find returns npos.
  std::string line = out.substr(0, out.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::optional<std::string> search_tool(ToolKind kind,
                                       const std::optional<std::string>& program_folder) {
  const ToolNames names = names_of(kind);
  // The environment variable wins only when it names a runnable program; otherwise the search
  // carries on as if it were unset.
  if (auto named = platform::environment_path(names.env);
      named && platform::runnable_program(*named))
    return named;

  const std::string file = platform::program_file_name(names.base);
  if (program_folder)
    for (const std::string& candidate :
         {in_folder(in_folder(*program_folder, "bin"), file), in_folder(*program_folder, file)})
      if (platform::runnable_program(candidate)) return candidate;

  // PATH entries are tried in order, and the first runnable candidate is returned.
  if (const auto path = platform::environment_path("PATH"))
    for (const std::string& folder : platform::search_path_folders(*path))
      if (std::string candidate = in_folder(folder, file); platform::runnable_program(candidate))
        return candidate;
  return std::nullopt;
}

std::optional<std::string> locate_tool(ToolKind kind) {
  // Worked out once, on the first call, from the running executable's path; none when that path is
  // unknown.
  static const std::optional<std::string> program_folder = []() -> std::optional<std::string> {
    if (auto exe = platform::executable_path())
      return platform::os_path(fs::path(platform::os_native(*exe)).parent_path().native());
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
  const std::string tool = tool_name(program);

  // The last four lines that say something, oldest first.
  const std::string text = bytes_as_text(err);
  // A sliding window: each non-blank line is appended, and the oldest is dropped once there are
  // more than four. For stderr "a\n\nb\nc\nd\ne", the tail is "b | c | d | e".
  std::deque<std::string_view> kept;
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Only a line that ended in a newline loses its carriage return; a last line without one keeps
    // it.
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
  std::error_code ec;
  // Links followed; what cannot be looked at is left to the tool as well.
  const fs::file_type type = fs::status(platform::os_native(path), ec).type();
  // Anything else gets the refusal text, folders included. When status fails, the type is none or
  // not_found, so the path is passed on.
  if (type == fs::file_type::regular || type == fs::file_type::not_found ||
      type == fs::file_type::none)
    return std::nullopt;
  return std::string(NOT_REGULAR_FILE);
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
  // A cancel is reported before anything else, and a run with no result counts as a start failure
  // before the timeout is looked at.
  if (captured.cancelled) return Failure{platform::CANCELLED_TEXT};
  if (!captured.result)
    return Failure{fmt::format("启动 {} 失败：{}", program, captured.failure.error)};
  if (captured.timed_out) {
    // Rounded up to whole seconds, so a 1500 ms limit reads as 2 seconds.
    const auto limit = std::chrono::ceil<std::chrono::seconds>(time_limit).count();
    return Failure{fmt::format("{} 运行超过 {} 秒仍未结束，已强制停止", tool_name(program), limit)};
  }
  auto& result = *captured.result;
  if (result.exit_code != 0) return Failure{exit_code_error(program, result.exit_code, result.err)};
  // Checked only after a clean exit, so a tool that wrote past the limit fails even when its exit
  // code is 0.
  if (captured.out_size > MAX_TOOL_OUTPUT)
    return Failure{fmt::format("输出过大（{} 字节），命令参数可能不对", captured.out_size)};
  return ToolOutput{std::move(result.out), std::move(result.err), 0};
}

std::vector<ToolStatus> tool_versions() {
  std::vector<ToolStatus> rows;
  for (ToolKind kind : {ToolKind::Ffmpeg, ToolKind::Ffprobe}) {
    // Starts as not found; only a located tool gets its path and version line.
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
