#include "contract/place.h"

#include "contract/unicode.h"

#include <algorithm>
#include <array>
#include <vector>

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

// The folders a Linux desktop makes in every home, besides those listed above
// (its Chinese names 视频, 音乐 and 公共 are generic everywhere).
constexpr std::array<std::string_view, 5> LINUX_USER_FOLDER_WORDS = {"videos", "music", "public",
                                                                     "templates", "模板"};

// The file's own folder and up to five above it.
constexpr int MAX_LEVELS = 6;

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view lowered) {
  return std::find(list.begin(), list.end(), lowered) != list.end();
}

bool is_generic(std::string_view lowered, PathStyle style) {
  return listed(GENERIC_FOLDER_WORDS, lowered) ||
         (style == PathStyle::posix && listed(LINUX_USER_FOLDER_WORDS, lowered));
}

bool is_container(std::string_view lowered) {
  return listed(CONTAINER_FOLDER_WORDS, lowered);
}

// On Linux "\" is an ordinary character of a name.
bool is_separator(char c, PathStyle style) {
  return is_path_separator(c, style);
}

// "D:" — two characters, the second a colon (the letter itself is not checked).
bool is_drive(std::string_view text) {
  return text.ends_with(':') && unicode::scalar_count(text) == 2;
}

// "D:\" or "D:/".
bool is_drive_root(std::string_view text) {
  return !text.empty() && is_separator(text.back(), PathStyle::windows) &&
         is_drive(text.substr(0, text.size() - 1));
}

std::string windows_parent(std::string_view path) {
  const std::size_t sep = path.find_last_of("/\\");
  if (sep == std::string_view::npos) return is_drive(path) ? std::string(path) : std::string();
  if (sep == 0) return "\\";
  const std::string_view head = path.substr(0, sep);
  if (is_drive(head) || is_drive_root(head)) return std::string(head) + "\\";
  return std::string(head);
}

std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Repeated and trailing slashes name no folder of their own.
std::string posix_parent(std::string_view path) {
  path = without_trailing_slashes(path);
  std::size_t end = path.rfind('/');
  if (end == std::string_view::npos) return std::string();
  while (end > 0 && path[end - 1] == '/') --end;
  return end == 0 ? std::string("/") : std::string(path.substr(0, end));
}

std::string_view last_component(std::string_view dir, PathStyle style) {
  if (style == PathStyle::posix) {
    dir = without_trailing_slashes(dir);
    const std::size_t sep = dir.rfind('/');
    return sep == std::string_view::npos ? dir : dir.substr(sep + 1);
  }
  const std::size_t sep = dir.find_last_of("/\\");
  if (sep != std::string_view::npos) return dir.substr(sep + 1);
  return is_drive(dir) ? std::string_view{} : dir;
}

struct SplitPath {
  bool rooted = false;
  std::vector<std::string_view> names;
};

SplitPath split_path(std::string_view path, PathStyle style) {
  SplitPath split{!path.empty() && is_separator(path.front(), style), {}};
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t end = pos;
    while (end < path.size() && !is_separator(path[end], style)) ++end;
    if (end > pos) split.names.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return split;
}

// The folders that end the walk with nothing taken from them, as a drive root
// does on Windows: the home folder, and on Linux the system folders and what
// sits in them at fixed depths. Homes are /home/<login>; drives are mounted at
// /media/<login>/<label>, /run/media/<login>/<label>, /mnt/<name> or
// /media/<label>, and a label names the drive, not the footage. Only the path
// text is read: the user's login (the home's last name) tells /media/<login>
// from /media/<label>.
class MachineFolders {
 public:
  MachineFolders(std::string_view home, PathStyle style) : style_(style) {
    const bool usable = style == PathStyle::posix ? home.starts_with('/') : !home.empty();
    if (!usable) return;
    home_ = split_path(home, style);
    known_ = true;
    if (!home_.names.empty()) login_ = home_.names.back();
  }

  bool contains(std::string_view dir) const {
    const SplitPath split = split_path(dir, style_);
    if (known_ && split.rooted == home_.rooted && split.names == home_.names) return true;
    if (style_ != PathStyle::posix || !split.rooted) return false;
    const auto& n = split.names;
    if (n.empty()) return false;
    const std::size_t depth = n.size();
    if (n[0] == "home") return depth <= 2;
    if (n[0] == "mnt") return depth <= 2;
    if (n[0] == "run") return depth == 1 || (n[1] == "media" && depth <= 4);
    if (n[0] == "media") return depth <= 2 || (depth == 3 && !login_.empty() && n[1] == login_);
    return false;
  }

 private:
  PathStyle style_;
  bool known_ = false;
  SplitPath home_;
  std::string_view login_;
};

bool is_core_filler(char32_t c) {
  return c == U'-' || c == U'.' || c == U'_' || unicode::is_number(c) || unicode::is_white_space(c);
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

bool qualifies(std::string_view name, PathStyle style) {
  const std::string core = core_of(name);
  return unicode::scalar_count(core) >= 2 && !is_generic(unicode::to_lower(core), style);
}

}  // namespace

std::optional<std::string> place_from_name(std::string_view name, PathStyle style) {
  name = unicode::trim_white_space(name);
  if (is_generic(unicode::to_lower(name), style) || !qualifies(name, style)) return std::nullopt;
  return collapse_spaces(name);
}

std::string parent_dir_text(std::string_view path, PathStyle style) {
  return style == PathStyle::posix ? posix_parent(path) : windows_parent(path);
}

std::optional<std::string> infer_path_place(std::string_view path, bool use_path_place,
                                            bool stop_at_containers, std::string_view home,
                                            PathStyle style) {
  if (!use_path_place) return std::nullopt;
  const MachineFolders machine_folders(home, style);
  std::optional<std::string> found;
  std::string dir = parent_dir_text(path, style);
  for (int level = 0; level < MAX_LEVELS; ++level) {
    if (machine_folders.contains(dir)) break;
    const std::string_view name = unicode::trim_white_space(last_component(dir, style));
    if (name.empty()) break;
    if (stop_at_containers && is_container(unicode::to_lower(name))) break;
    // Keep walking: a qualifying folder higher up names the trip, not the day.
    if (auto place = place_from_name(name, style)) found = std::move(place);
    std::string parent = parent_dir_text(dir, style);
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return found;
}

}  // namespace lumbra
