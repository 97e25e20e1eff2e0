#include "contract/place.h"

#include "contract/unicode.h"

#include <algorithm>
#include <array>

namespace lumbra {

namespace {

// Folder names that say nothing about where the footage was shot. 资源库 is
// listed twice; the duplicate is harmless and kept on purpose.
constexpr std::array<std::string_view, 73> GENERIC_FOLDER_WORDS = {
    "users",      "volumes",  "desktop",  "movies",   "documents",    "downloads", "pictures",
    "桌面",       "文稿",     "影片",     "下载",     "图片",         "公共",      "资源库",
    "外片",       "work",     "备份",     "backup",   "macintosh hd", "temp",      "tmp",
    "output",     "视频",     "视频素材", "照片",     "照片素材",     "图片素材",  "素材",
    "原片",       "原始素材", "成品",     "成片",     "输出",         "导出",      "人物",
    "场景",       "声音",     "音频",     "音效",     "片头",         "片尾",      "未命名文件夹",
    "新建文件夹", "other",    "others",   "material", "materials",    "ai",        "bgm",
    "音乐",       "字幕",     "配音",     "文案",     "脚本",         "工程",      "项目文件",
    "临时",       "无人机",   "wurenji",  "drone",    "航拍",         "穿越机",    "fpv",
    "飞机",       "机位",     "空镜",     "空镜头",   "素材库",       "资源库",    "片源",
    "客户",       "直播项目", "样片"};

// System and user containers: above these, folder names are about the machine.
constexpr std::array<std::string_view, 29> CONTAINER_FOLDER_WORDS = {
    "users",    "用户",         "volumes",   "此电脑",       "本地磁盘", "新加卷",
    "desktop",  "桌面",         "documents", "文稿",         "我的文档", "movies",
    "影片",     "downloads",    "下载",      "pictures",     "图片",     "我的图片",
    "music",    "音乐",         "videos",    "我的视频",     "资源库",   "公共",
    "onedrive", "icloud drive", "dropbox",   "google drive", "百度网盘"};

// The file's own folder and up to five above it.
constexpr int MAX_LEVELS = 6;

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view lowered) {
  return std::find(list.begin(), list.end(), lowered) != list.end();
}

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// "D:" — two characters, the second a colon (the letter itself is not checked).
bool is_drive(std::string_view text) {
  return text.ends_with(':') && unicode::scalar_count(text) == 2;
}

// "D:\" or "D:/".
bool is_drive_root(std::string_view text) {
  return !text.empty() && is_separator(text.back()) && is_drive(text.substr(0, text.size() - 1));
}

std::string_view last_component(std::string_view dir) {
  const std::size_t sep = dir.find_last_of("/\\");
  if (sep != std::string_view::npos) return dir.substr(sep + 1);
  return is_drive(dir) ? std::string_view{} : dir;
}

bool is_core_filler(char32_t c) {
  return c == U'-' || c == U'.' || c == U'_' || unicode::is_numeric(c) ||
         unicode::is_white_space(c);
}

// What is left of a folder name once dates, counters and punctuation are gone.
std::string core_of(std::string_view name) {
  std::string core;
  for (std::size_t pos = 0; pos < name.size();) {
    const unicode::Scalar s = unicode::decode_at(name, pos);
    if (!is_core_filler(s.value)) core.append(name.substr(pos, s.length));
    pos += s.length;
  }
  return core;
}

std::string collapse_spaces(std::string_view name) {
  std::string out;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const std::size_t next = std::min(name.find(' ', pos), name.size());
    if (next > pos) {
      if (!out.empty()) out += ' ';
      out.append(name.substr(pos, next - pos));
    }
    pos = next + 1;
  }
  return std::string(unicode::trim_white_space(out));
}

bool qualifies(std::string_view name) {
  const std::string core = core_of(name);
  return unicode::scalar_count(core) >= 2 && !listed(GENERIC_FOLDER_WORDS, unicode::to_lower(core));
}

}  // namespace

std::string parent_dir_text(std::string_view path) {
  const std::size_t sep = path.find_last_of("/\\");
  if (sep == std::string_view::npos) return is_drive(path) ? std::string(path) : std::string();
  if (sep == 0) return "\\";
  const std::string_view head = path.substr(0, sep);
  if (is_drive(head) || is_drive_root(head)) return std::string(head) + "\\";
  return std::string(head);
}

std::optional<std::string> infer_path_place(std::string_view path, bool use_path_place,
                                            bool stop_at_containers) {
  if (!use_path_place) return std::nullopt;
  std::optional<std::string> found;
  std::string dir = parent_dir_text(path);
  for (int level = 0; level < MAX_LEVELS; ++level) {
    const std::string_view name = unicode::trim_white_space(last_component(dir));
    if (name.empty()) break;
    const std::string lowered = unicode::to_lower(name);
    if (stop_at_containers && listed(CONTAINER_FOLDER_WORDS, lowered)) break;
    // Keep walking: a qualifying folder higher up names the trip, not the day.
    if (!listed(GENERIC_FOLDER_WORDS, lowered) && qualifies(name)) found = collapse_spaces(name);
    std::string parent = parent_dir_text(dir);
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return found;
}

}  // namespace lumbra
