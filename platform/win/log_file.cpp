#include "platform/log_file.h"

#include "platform/fd_io.h"
#include "platform/fs.h"
#include "platform/win/file_io.h"
#include "platform/win/handle.h"
#include "platform/win/security.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <utility>

// A log is locked as on Linux: a lock others ask for and respect (a byte
// range far past any data, so reads, writes and mappings never meet it),
// while the file itself is shared every way, so the program can remove a log
// it holds. Windows still moves nothing onto a file that is open: a log is
// let go before it is replaced.

namespace lumbra::platform {

namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The lock is held by the open file (the handle), like flock's, and ends with it.
bool try_lock(HANDLE file) {
  OVERLAPPED at{};
  at.OffsetHigh = 0x7FFF0000;
  return ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) !=
         FALSE;
}

bool holds_nul(const NativePath& path) {
  return path.find(L'\0') != NativePath::npos;
}

NativePath join(const NativePath& folder, const NativePath& name) {
  NativePath out = folder;
  if (!out.empty() && out.back() != L'\\' && out.back() != L'/') out.push_back(L'\\');
  out += name;
  return out;
}

// `name` with random characters before its last dot; none when the system's
// random source fails.
std::optional<NativePath> with_random(const NativePath& name) {
  const auto random = random_hex();
  if (!random) return std::nullopt;
  const std::size_t dot = name.rfind(L'.');
  const NativePath stem = dot == NativePath::npos ? name : name.substr(0, dot);
  const NativePath ext = dot == NativePath::npos ? L"" : name.substr(dot);
  return stem + L"_" + NativePath(random->begin(), random->end()) + ext;
}

bool set_end(HANDLE file, std::uint64_t at) {
  LARGE_INTEGER position;
  position.QuadPart = static_cast<LONGLONG>(at);
  return ::SetFilePointerEx(file, position, nullptr, FILE_BEGIN) && ::SetEndOfFile(file);
}

int last_error() {
  return static_cast<int>(::GetLastError());
}

}  // namespace

LogFile::~LogFile() {
  close();
}

void LogFile::close() noexcept {
  seal(nullptr);
  if (file_ != NO_FILE) ::CloseHandle(file_);
  file_ = NO_FILE;
}

namespace {
// Reserved a mebibyte at a time: some six thousand renames.
constexpr std::size_t MAP_STEP = std::size_t{1} << 20;
}  // namespace

bool LogFile::map_for_appends() {
  if (file_ == NO_FILE || map_ != nullptr) return false;
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(file_, &size)) return false;
  used_ = static_cast<std::size_t>(size.QuadPart);
  return grow(used_, nullptr);
}

bool LogFile::grow(std::size_t needed, int* error) {
  std::size_t size = std::max(mapped_ * 2, MAP_STEP);
  while (size < needed + 1) size *= 2;
  // A mapping larger than the file extends the file first: a full disk fails
  // here, not as a fault while copying.
  HANDLE section = ::CreateFileMappingW(file_, nullptr, PAGE_READWRITE,
                                        static_cast<DWORD>(std::uint64_t{size} >> 32),
                                        static_cast<DWORD>(size), nullptr);
  void* map = section ? ::MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, size) : nullptr;
  if (map == nullptr) {
    if (error) *error = last_error();
    if (section) ::CloseHandle(section);
    if (map_ == nullptr) set_end(file_, used_);
    return false;
  }
  // The view keeps the section alive.
  ::CloseHandle(section);
  if (map_ != nullptr) ::UnmapViewOfFile(map_);
  map_ = static_cast<char*>(map);
  mapped_ = size;
  return true;
}

bool LogFile::seal(int* error) {
  if (map_ == nullptr) return true;
  ::UnmapViewOfFile(map_);
  map_ = nullptr;
  mapped_ = 0;
  if (!set_end(file_, used_)) {
    if (error) *error = last_error();
    return false;
  }
  return true;
}

LogFile LogFile::create(const NativePath& folder, const NativePath& name, bool unpredictable,
                        std::string* error) {
  if (holds_nul(folder) || holds_nul(name)) {
    if (error) *error = os_error_text(ERROR_INVALID_NAME);
    return {};
  }
  const win::SecurityDescriptor security = win::private_security(false);
  if (!security) {
    if (error) *error = os_error_text(last_error());
    return {};
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, security.get(), FALSE};
  for (int attempt = 0; attempt < 8; ++attempt) {
    const auto chosen = unpredictable ? with_random(name) : std::optional<NativePath>(name);
    if (!chosen) {
      if (error) *error = os_error_text(last_error());
      return {};
    }
    NativePath path = join(folder, *chosen);
    // CREATE_NEW fails on anything at the name, a link included. Read access
    // too: a mapping for appends needs it.
    HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL, &attributes,
                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      try_lock(file);
      return LogFile(file, std::move(path), folder);
    }
    const DWORD failed = ::GetLastError();
    // A random name that is taken was not ours to use; try another.
    if ((failed != ERROR_FILE_EXISTS && failed != ERROR_ALREADY_EXISTS) || !unpredictable) {
      if (error) *error = os_error_text(static_cast<int>(failed));
      return {};
    }
  }
  if (error) *error = os_error_text(ERROR_FILE_EXISTS);
  return {};
}

bool LogFile::append(std::string_view bytes, int* error) {
  if (file_ == NO_FILE) {
    if (error) *error = ERROR_INVALID_HANDLE;
    return false;
  }
  if (map_ == nullptr) {
    // Locked against other writers, so the end found is the end written at.
    LARGE_INTEGER zero{};
    if (::SetFilePointerEx(file_, zero, nullptr, FILE_END) && win::write_all(file_, bytes))
      return true;
    if (error) *error = last_error();
    return false;
  }
  if (used_ + bytes.size() > mapped_ && !grow(used_ + bytes.size(), error)) return false;
  std::memcpy(map_ + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  return true;
}

bool LogFile::sync(int* error) {
  // Flushing the file leaves a mapping's pages in memory: they go first.
  if (file_ == NO_FILE || (map_ != nullptr && !::FlushViewOfFile(map_, used_)) ||
      !::FlushFileBuffers(file_)) {
    if (error) *error = file_ == NO_FILE ? ERROR_INVALID_HANDLE : last_error();
    return false;
  }
  // NTFS logs a new name with the file's own metadata: no folder to flush.
  folder_.clear();
  return true;
}

namespace {

win::Handle open_log(const NativePath& path, bool take) {
  // Folders open too, to be told apart from files that cannot be opened.
  HANDLE file = ::CreateFileW(path.c_str(), take ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                              SHARE_ALL, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  return win::Handle(file == INVALID_HANDLE_VALUE ? nullptr : file);
}

}  // namespace

OwnedRead read_own_log(const NativePath& path, std::size_t limit, bool take) {
  OwnedRead out;
  if (holds_nul(path)) {
    out.error = os_error_text(ERROR_INVALID_NAME);
    return out;
  }
  win::Handle file = open_log(path, take);
  if (!file) {
    out.error = os_error_text(last_error());
    return out;
  }
  // Judged on the file actually opened, not on a name that may change meanwhile.
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    out.error = os_error_text(last_error());
    return out;
  }
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    out.status = OwnedReadStatus::Link;
    return out;
  }
  // Pipes, consoles and devices too: reads from them may never end.
  if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      ::GetFileType(file.get()) != FILE_TYPE_DISK) {
    out.status = OwnedReadStatus::NotRegular;
    return out;
  }
  const auto own = win::is_users_own(file.get());
  if (!own) {
    out.error = os_error_text(last_error());
    return out;
  }
  if (!*own) {
    out.status = OwnedReadStatus::Foreign;
    return out;
  }
  if (take && !try_lock(file.get())) {
    out.status = OwnedReadStatus::Busy;
    return out;
  }
  char buffer[65536];
  while (out.bytes.size() < limit) {
    DWORD got = 0;
    const auto want = static_cast<DWORD>(std::min(sizeof buffer, limit - out.bytes.size()));
    if (!::ReadFile(file.get(), buffer, want, &got, nullptr)) {
      out.error = os_error_text(last_error());
      return out;
    }
    if (got == 0) break;
    out.bytes.append(buffer, got);
  }
  out.lock = LogFile(file.release(), path, L"");
  out.status = OwnedReadStatus::Read;
  return out;
}

bool remove_unless_busy(const NativePath& path) {
  if (holds_nul(path)) return false;
  // Read access: a lock needs it.
  HANDLE raw = ::CreateFileW(path.c_str(), DELETE | GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return false;
  const win::Handle file(raw);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  // As on Linux, a link at the name is left alone.
  if (!::GetFileInformationByHandleEx(raw, FileAttributeTagInfo, &tag, sizeof tag) ||
      (tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
      !try_lock(raw))
    return false;
  FILE_DISPOSITION_INFO dispose{TRUE};
  return ::SetFileInformationByHandle(raw, FileDispositionInfo, &dispose, sizeof dispose) != FALSE;
}

}  // namespace lumbra::platform
