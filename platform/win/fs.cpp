#include "platform/fs.h"

#include "platform/fd_io.h"
#include "platform/win/error_text.h"
#include "platform/win/file_io.h"
#include "platform/win/handle.h"
#include "platform/win/security.h"

#include <fmt/format.h>

#include <windows.h>

#include <algorithm>

namespace lumbra::platform {

namespace fs = std::filesystem;

std::string os_error_text(int error_number) {
  return win::message_text(static_cast<DWORD>(error_number));
}

namespace {

bool holds_nul(const fs::path& path) {
  return path.native().find(L'\0') != NativePath::npos;
}

win::Handle open_for_reading(const NativePath& path) {
  // Shared every way, as a read on Linux holds nothing back from others.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return win::Handle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

// Reads until the end or `limit` bytes; false with the last error set.
bool read_into(HANDLE file, std::string& bytes, std::uint64_t limit) {
  char buffer[65536];
  while (bytes.size() < limit) {
    const DWORD want =
        static_cast<DWORD>(std::min<std::uint64_t>(sizeof buffer, limit - bytes.size()));
    DWORD got = 0;
    if (!::ReadFile(file, buffer, want, &got, nullptr)) return false;
    if (got == 0) break;
    bytes.append(buffer, got);
  }
  return true;
}

bool is_folder(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Makes `dir` and its missing parents; `last` is the security of `dir` itself
// when it is made here. A Win32 error code, 0 on success.
DWORD make_folders(const fs::path& dir, SECURITY_ATTRIBUTES* last) {
  if (::CreateDirectoryW(dir.c_str(), last)) return 0;
  DWORD error = ::GetLastError();
  if (error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND) {
    const fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return error;
    if (const DWORD failed = make_folders(parent, nullptr)) return failed;
    if (::CreateDirectoryW(dir.c_str(), last)) return 0;
    error = ::GetLastError();
  }
  // A drive's root cannot be made and answers "access denied": it is there.
  if ((error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) && is_folder(dir)) return 0;
  return error;
}

// The folder itself when `dir` ends in a separator, as create_directories takes it.
fs::path without_trailing_separator(const fs::path& dir) {
  return dir.has_filename() || !dir.has_relative_path() ? dir : dir.parent_path();
}

bool is_reparse_point(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Where a link at `path` ends: the path itself when no link is there or
// nothing is there yet. A link that leads nowhere gives the error of opening
// it: its target's name is not known here, and replacing the link would undo
// the user's doing.
std::optional<fs::path> final_target(const fs::path& path, DWORD& error) {
  if (!is_reparse_point(path)) return path;
  const win::Handle target = win::open_for_attributes(path.native());
  if (!target) {
    error = ::GetLastError();
    return std::nullopt;
  }
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        ::GetFinalPathNameByHandleW(target.get(), name.data(), static_cast<DWORD>(name.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      error = ::GetLastError();
      return std::nullopt;
    }
    // Too small: n is the room needed, its terminating NUL counted.
    if (n < name.size()) {
      name.resize(n);
      return fs::path(name);
    }
    name.resize(n);
  }
}

}  // namespace

ReadResult read_file(const fs::path& path) {
  ReadResult result;
  if (holds_nul(path)) {
    result.error = os_error_text(ERROR_INVALID_NAME);
    return result;
  }
  const win::Handle file = open_for_reading(path.native());
  std::string bytes;
  if (!file || !read_into(file.get(), bytes, UINT64_MAX)) {
    result.error = os_error_text(static_cast<int>(::GetLastError()));
    return result;
  }
  result.bytes = std::move(bytes);
  return result;
}

std::optional<std::string> read_regular_head(const NativePath& path, std::uint64_t limit) {
  if (path.find(L'\0') != NativePath::npos) return std::nullopt;
  const win::Handle file = open_for_reading(path);
  // Reads from a pipe, a console or a device may never end.
  if (!file || ::GetFileType(file.get()) != FILE_TYPE_DISK) return std::nullopt;
  const auto info = win::file_information(file);
  if (!info || (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
  const std::uint64_t size = std::uint64_t{info->nFileSizeHigh} << 32 | info->nFileSizeLow;
  std::string bytes;
  bytes.reserve(std::min(size, limit));
  read_into(file.get(), bytes, std::min(size, limit));
  return bytes;
}

std::optional<std::string> create_dirs(const fs::path& dir) {
  if (holds_nul(dir)) return os_error_text(ERROR_INVALID_NAME);
  if (const DWORD failed = make_folders(without_trailing_separator(dir), nullptr))
    return os_error_text(static_cast<int>(failed));
  return std::nullopt;
}

std::optional<std::string> create_private_dir(const fs::path& dir) {
  if (holds_nul(dir)) return os_error_text(ERROR_INVALID_NAME);
  const win::SecurityDescriptor security = win::private_security(true);
  if (!security) return os_error_text(static_cast<int>(::GetLastError()));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, security.get(), FALSE};
  if (const DWORD failed = make_folders(without_trailing_separator(dir), &attributes))
    return os_error_text(static_cast<int>(failed));
  return std::nullopt;
}

NewFolder make_new_private_folder(const fs::path& dir) {
  if (holds_nul(dir)) return NewFolder::Failed;
  const win::SecurityDescriptor security = win::private_security(true);
  if (!security) return NewFolder::Failed;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, security.get(), FALSE};
  if (::CreateDirectoryW(dir.c_str(), &attributes)) return NewFolder::Made;
  return ::GetLastError() == ERROR_ALREADY_EXISTS ? NewFolder::NameTaken : NewFolder::Failed;
}

std::optional<std::string> write_file_atomic(const fs::path& link_or_file, std::string_view bytes,
                                             unsigned mode, Links links) {
  if (holds_nul(link_or_file)) return os_error_text(ERROR_INVALID_NAME);
  fs::path path = link_or_file;
  DWORD fail = 0;
  if (links == Links::Follow) {
    // Moving onto a link would replace the link and leave its target stale.
    auto resolved = final_target(link_or_file, fail);
    if (!resolved) return os_error_text(static_cast<int>(fail));
    path = std::move(*resolved);
  }

  const auto random = random_hex();
  if (!random) return os_error_text(static_cast<int>(::GetLastError()));
  fs::path temp = path;
  temp += L"." + fs::path(*random).native() + L".tmp";

  // Private files get the private access from the start; others inherit the
  // folder's, as Windows programs' files do.
  win::SecurityDescriptor security;
  if ((mode & 077) == 0) {
    security = win::private_security(false);
    if (!security) return os_error_text(static_cast<int>(::GetLastError()));
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, security.get(), FALSE};
  {
    // CREATE_NEW fails on anything at the name, a link included.
    HANDLE raw =
        ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, security ? &attributes : nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (raw == INVALID_HANDLE_VALUE) return os_error_text(static_cast<int>(::GetLastError()));
    const win::Handle file(raw);
    if (!win::write_all(raw, bytes) || !::FlushFileBuffers(raw)) fail = ::GetLastError();
  }
  // A link at the name itself is replaced, never followed.
  if (fail == 0 && !::MoveFileExW(temp.c_str(), path.c_str(),
                                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    fail = ::GetLastError();
  if (fail != 0) {
    ::DeleteFileW(temp.c_str());
    return os_error_text(static_cast<int>(fail));
  }
  return std::nullopt;
}

}  // namespace lumbra::platform
