/*
 * Windows forms of program lookup: a name gains ".exe", a PATH-style value splits into folders, an
 * environment variable reads back as path text, and a path counts as runnable when it names a disk
 * file that is not a folder.
 */
#include "platform/programs.h"

#include "platform/paths.h"
#include "platform/win/handle.h"

#include <windows.h>

namespace lumbra::platform {

std::string program_file_name(std::string_view name) {
  return std::string(name) + ".exe";
}

// Quotes toggle and are dropped, a ';' inside them stays in the entry, and empty entries are
// skipped: a;"b;c";;d gives a, b;c and d.
std::vector<std::string> search_path_folders(std::string_view value) {
  std::vector<std::string> folders;
  std::string entry;
  bool quoted = false;
  const auto finish_entry = [&] {
    if (!entry.empty()) folders.push_back(std::move(entry));
    entry.clear();
  };
  for (const char c : value) {
    if (c == '"')
      quoted = !quoted;
    else if (c == ';' && !quoted)
      finish_entry();
    else
      entry.push_back(c);
  }
  finish_entry();
  return folders;
}

std::optional<std::string> environment_path(const char* name) {
  const NativePath wide_name = text_to_native(name);
  // The size asked for counts the NUL; the variable may change in between.
  for (DWORD size = 256;;) {
    NativePath value(size, L'\0');
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      // Set but empty, or failing otherwise: an empty string, not none.
      return std::string();
    }
    if (n < size) {
      value.resize(n);
      return path_to_text(value);
    }
    // Too small: n is the size needed, NUL included.
    size = n;
  }
}

bool runnable_program(const std::string& path) {
  if (path.empty()) return false;
  const win::Handle file = win::open_for_attributes(text_to_native(path));
  const auto info = win::file_information(file);
  // The extension is not checked; any open failure makes info empty.
  return info && ::GetFileType(file.get()) == FILE_TYPE_DISK &&
         (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace lumbra::platform
