#include "platform/paths.h"

#include "contract/path_text.h"

#include <windows.h>
// After windows.h, which they build on.
#include <knownfolders.h>
#include <shlobj.h>

#include <iterator>

namespace lumbra::platform {

namespace {

void append_code_point(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | c >> 6));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | c >> 12));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | c >> 18));
    out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_high_surrogate(char32_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}

bool is_low_surrogate(char32_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

// The UTF-16 as UTF-8, an unpaired surrogate written as the three bytes of its
// code point: bytes that are not UTF-8, which the path text escapes.
std::string utf8_bytes(NativePathView wide) {
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    char32_t c = wide[i];
    if (is_high_surrogate(c) && i + 1 < wide.size() && is_low_surrogate(wide[i + 1]))
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[++i] - 0xDC00);
    append_code_point(out, c);
  }
  return out;
}

void append_utf16(NativePath& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<wchar_t>(c));
  } else {
    out.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
    out.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
  }
}

// The inverse of utf8_bytes: UTF-8 with encoded surrogates allowed; any other
// ill-formed byte makes one U+FFFD.
NativePath utf16_of(std::string_view bytes) {
  NativePath out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    int need = 0;
    char32_t c = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 2, c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 3, c = b0 & 0x0F;
      if (b0 == 0xE0) lo = 0xA0;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 4, c = b0 & 0x07;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    int k = 1;
    for (; need > 0 && k < need && i + k < bytes.size(); ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
      c = c << 6 | (b & 0x3F);
    }
    if (need == 0 || k < need) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    append_utf16(out, c);
    i += need;
  }
  return out;
}

// A known folder of the current user's; none when Windows cannot say.
std::optional<std::filesystem::path> known_folder(const KNOWNFOLDERID& id) {
  PWSTR found = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &found);
  std::optional<std::filesystem::path> folder;
  if (SUCCEEDED(result) && found != nullptr && *found != L'\0') folder.emplace(found);
  // Freed even when the call fails.
  ::CoTaskMemFree(found);
  return folder;
}

}  // namespace

std::string path_to_text(NativePathView native) {
  std::string out;
  append_path_text(out, native);
  return out;
}

void append_path_text(std::string& out, NativePathView native) {
  append_bytes_as_path_text(out, utf8_bytes(native));
}

NativePath text_to_native(std::string_view text) {
  return utf16_of(path_text_bytes(text));
}

// A Windows path is always UTF-16: there is no text to pass as it is.
const NativePath& native_path_of(const std::string& text, NativePath& scratch) {
  scratch = text_to_native(text);
  return scratch;
}

NativePath os_native(const std::string& path) {
  return text_to_native(path);
}

std::string os_path(NativePathView native) {
  return path_to_text(native);
}

std::filesystem::path temp_dir() {
  // GetTempPath2W (which gives SYSTEM a folder of its own) is missing from
  // older Windows 10 and may be from Wine.
  using GetTempPath2 = DWORD(WINAPI*)(DWORD, LPWSTR);
  static const auto get_temp_path_2 = reinterpret_cast<GetTempPath2>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
  wchar_t buffer[MAX_PATH + 2];
  const DWORD length = get_temp_path_2 ? get_temp_path_2(std::size(buffer), buffer)
                                       : ::GetTempPathW(std::size(buffer), buffer);
  if (length == 0 || length >= std::size(buffer)) return {};
  NativePath folder(buffer, length);
  // Without the trailing separator, as the other folders come; a root keeps it.
  if (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  return folder;
}

std::optional<std::filesystem::path> user_home() {
  return known_folder(FOLDERID_Profile);
}

std::optional<std::filesystem::path> config_home() {
  return known_folder(FOLDERID_RoamingAppData);
}

// Data, state and cache stay on this machine: the key is sealed for it, undo
// logs name its files, and caches are not worth carrying to another.
std::optional<std::filesystem::path> data_home() {
  return known_folder(FOLDERID_LocalAppData);
}

std::optional<std::filesystem::path> state_home() {
  return known_folder(FOLDERID_LocalAppData);
}

std::optional<std::filesystem::path> cache_home() {
  return known_folder(FOLDERID_LocalAppData);
}

}  // namespace lumbra::platform
