#pragma once
// A Windows handle that closes itself, and opening a file or folder only to
// read its attributes.

#include "platform/paths.h"

#include <windows.h>

#include <memory>
#include <optional>

namespace lumbra::platform::win {

struct HandleClose {
  void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleClose>;

// Links followed, folders included; none when it cannot be opened (a path with
// a NUL in it names nothing).
inline Handle open_for_attributes(const NativePath& path) {
  if (path.find(L'\0') != NativePath::npos) return nullptr;
  HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  return Handle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

inline std::optional<BY_HANDLE_FILE_INFORMATION> file_information(const Handle& h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h || !::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  return info;
}

}  // namespace lumbra::platform::win
