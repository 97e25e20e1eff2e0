#pragma once
// File name composition and cleaning: the proposed name of one file, made safe
// for Windows file systems (the names travel to other machines and drives).

#include "contract/capture_time.h"
#include "contract/path_text.h"
#include "contract/settings.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumbra {

struct NameParts {
  std::optional<CaptureTime> date;
  std::string location;
  std::string content;
  std::string stem;
};

struct ComposedName {
  std::string name;                // never empty
  std::vector<std::string> fixes;  // one note per sanitising step that changed the name
};

inline constexpr const char* FIX_CONTROL_CHARS = "去除控制字符";
inline constexpr const char* FIX_TRAILING_DOTS = "去掉结尾的点/空格";
inline constexpr const char* FIX_RESERVED_NAME = "避开 Windows 保留设备名";
inline constexpr const char* FIX_EMPTY_NAME = "名字为空，用占位符兜底";

ComposedName compose_name(const NameParts& parts, const AppSettings& settings);
std::string clean_phrase(std::string_view phrase);
std::string strip_forbidden_chars(std::string_view text);
std::string soft_trim(std::string_view text);
std::string format_capture_date(const CaptureTime& time);
// The lower-cased extension of the path's last name, or empty. Paths are split
// as the platform splits them: on Linux "take\.MOV" is one name, a clip's.
std::string extension_lower(std::string_view path, PathStyle style = NATIVE_PATH_STYLE);
std::string proposed_file_name(std::string_view name, std::string_view path);
bool name_changed(std::string_view name, std::string_view proposed_file_name,
                  std::string_view current_file_name);

// The last path component without its last extension; a name whose only dot
// is its first character keeps the whole name.
std::string file_stem(std::string_view path, PathStyle style = NATIVE_PATH_STYLE);

}  // namespace lumbra
