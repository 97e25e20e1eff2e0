#include "platform/rename.h"

#include "platform/win/handle.h"

#include <cstddef>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <random>
#include <string_view>
#include <vector>

namespace lumbra::platform {

static_assert(NO_SUCH_FILE == ERROR_FILE_NOT_FOUND);

namespace {

// Declared by the headers only for programs that require Windows 10 1607.
constexpr auto FILE_RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

bool holds_nul(const NativePath& path) {
  return path.find(L'\0') != NativePath::npos;
}

RenameResult from_error(DWORD error) {
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
    return {RenameStatus::TargetExists, static_cast<int>(error)};
  return {RenameStatus::Failed, static_cast<int>(error)};
}

// The name itself, a link rather than what it leads to.
win::Handle open_itself(const NativePath& path, DWORD access) {
  HANDLE h = ::CreateFileW(path.c_str(), access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
  return win::Handle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

// A name no one will have chosen: `prefix`, 16 random hex digits, ".tmp".
NativePath unpredictable_name(NativePath prefix) {
  std::random_device random;
  wchar_t digits[24];
  std::swprintf(digits, std::size(digits), L"%08x%08x.tmp", random(), random());
  return prefix + digits;
}

std::size_t name_start(const NativePath& path) {
  const std::size_t separator = path.find_last_of(L"\\/:");
  return separator == NativePath::npos ? 0 : separator + 1;
}

// Whether the two paths' last names differ in letter case alone.
bool case_only(const NativePath& from, const NativePath& to) {
  const std::wstring_view a = std::wstring_view(from).substr(name_start(from));
  const std::wstring_view b = std::wstring_view(to).substr(name_start(to));
  return a != b && ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                          static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The name the folder holds for `path`, spelled as it is on disk.
std::optional<NativePath> spelling_on_disk(const NativePath& path) {
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileW(path.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return std::nullopt;
  ::FindClose(search);
  return NativePath(found.cFileName);
}

// Wine answers a letter-case-only rename as done and keeps the old spelling;
// through a free temporary name the new one is written.
RenameResult respell(const NativePath& from, const NativePath& to) {
  const NativePath temporary = unpredictable_name(to.substr(0, name_start(to)) + L".lumbra-");
  if (!::MoveFileExW(to.c_str(), temporary.c_str(), 0)) return from_error(::GetLastError());
  if (::MoveFileExW(temporary.c_str(), to.c_str(), 0)) return {RenameStatus::Renamed};
  const DWORD error = ::GetLastError();
  // Back to the old spelling where that can be done; a file that took the
  // name meanwhile leaves ours under the temporary one, never replaced.
  ::MoveFileExW(temporary.c_str(), from.c_str(), 0);
  return from_error(error);
}

bool class_refused(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED;
}

// The rename through a handle opened for deletion, which Windows allows in
// some cases where MoveFileExW is denied. Never replaces: with FileRenameInfoEx
// the replace flag is left out, and where the system lacks that class the
// older one is asked with ReplaceIfExists false.
DWORD rename_by_handle(const NativePath& from, const NativePath& to) {
  const win::Handle file = open_itself(from, DELETE | SYNCHRONIZE);
  if (!file) return ::GetLastError();
  const DWORD length = ::GetFullPathNameW(to.c_str(), 0, nullptr, nullptr);
  if (length == 0) return ::GetLastError();
  std::vector<std::byte> buffer(offsetof(FILE_RENAME_INFO, FileName) + length * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  const DWORD written = ::GetFullPathNameW(to.c_str(), length, info->FileName, nullptr);
  if (written == 0 || written >= length) return written == 0 ? ::GetLastError() : ERROR_BAD_LENGTH;
  info->FileNameLength = written * sizeof(wchar_t);
  info->RootDirectory = nullptr;
  info->Flags = FILE_RENAME_FLAG_POSIX_SEMANTICS;
  const auto size = static_cast<DWORD>(buffer.size());
  if (::SetFileInformationByHandle(file.get(), FILE_RENAME_INFO_EX, info, size)) return 0;
  const DWORD error = ::GetLastError();
  if (!class_refused(error)) return error;
  info->Flags = 0;
  info->ReplaceIfExists = FALSE;
  if (::SetFileInformationByHandle(file.get(), FileRenameInfo, info, size)) return 0;
  return ::GetLastError();
}

unsigned long move_file(const wchar_t* from, const wchar_t* to) {
  // Without MOVEFILE_REPLACE_EXISTING: an existing target is refused by the
  // file system itself, at the moment of the move. Nor MOVEFILE_COPY_ALLOWED:
  // a copy is no rename.
  return ::MoveFileExW(from, to, 0) ? 0 : ::GetLastError();
}

std::uint64_t ns_since_1970(FILETIME t) {
  const std::uint64_t ticks = std::uint64_t{t.dwHighDateTime} << 32 | t.dwLowDateTime;
  // 100-nanosecond ticks since 1601; 0 (unknown) for none or before 1970.
  constexpr std::uint64_t ticks_to_1970 = 116'444'736'000'000'000;
  return ticks > ticks_to_1970 ? (ticks - ticks_to_1970) * 100 : 0;
}

}  // namespace

RenameResult rename_no_replace(const NativePath& from, const NativePath& to) {
  static const RenameCalls system_calls{move_file};
  return rename_no_replace(from, to, system_calls);
}

RenameResult rename_no_replace(const NativePath& from, const NativePath& to,
                               const RenameCalls& calls) {
  // c_str() would stop at the NUL and rename some other file.
  if (holds_nul(from) || holds_nul(to)) return {RenameStatus::Failed, ERROR_INVALID_NAME};
  const DWORD error = calls.move_file(from.c_str(), to.c_str());
  if (error == 0) {
    if (case_only(from, to)) {
      const auto spelling = spelling_on_disk(to);
      if (spelling && *spelling != to.substr(name_start(to))) return respell(from, to);
    }
    return {RenameStatus::Renamed};
  }
  if (error != ERROR_ACCESS_DENIED) return from_error(error);
  const DWORD second = rename_by_handle(from, to);
  if (second == 0) return {RenameStatus::Renamed};
  if (second == ERROR_ALREADY_EXISTS || second == ERROR_FILE_EXISTS || second == ERROR_DIR_NOT_EMPTY)
    return from_error(second);
  return from_error(error);
}

std::optional<FileId> file_id(const NativePath& path, int* error) {
  const auto fail = [&](DWORD e) -> std::optional<FileId> {
    if (error) *error = static_cast<int>(e);
    return std::nullopt;
  };
  if (holds_nul(path)) return fail(ERROR_INVALID_NAME);
  const win::Handle h = open_itself(path, FILE_READ_ATTRIBUTES);
  if (!h) return fail(::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return fail(::GetLastError());
  FileId id{info.dwVolumeSerialNumber,
            std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow,
            ns_since_1970(info.ftCreationTime)};
  // ReFS numbers files in 128 bits, of which the index above is only a part
  // that may repeat; NTFS's 64-bit index comes back whole, zero-extended.
  FILE_ID_INFO wide{};
  if (::GetFileInformationByHandleEx(h.get(), FileIdInfo, &wide, sizeof wide)) {
    std::uint64_t halves[2];
    static_assert(sizeof halves == sizeof wide.FileId.Identifier);
    std::memcpy(halves, wide.FileId.Identifier, sizeof halves);
    id.ino = halves[0] ^ halves[1];
  }
  return id;
}

FolderHandle::~FolderHandle() = default;

std::optional<FileId> FolderHandle::file_id(const NativePath& path, int* error) {
  return platform::file_id(path, error);
}

RenameResult FolderHandle::rename_no_replace(const NativePath& from, const NativePath& to) {
  return platform::rename_no_replace(from, to);
}

bool name_taken(const NativePath& path) {
  if (holds_nul(path)) return false;
  // GetFileAttributesW looks at a link itself, so one leading nowhere counts.
  if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  // A file held open without sharing (pagefile.sys) is still there.
  return ::GetLastError() == ERROR_SHARING_VIOLATION;
}

int folder_write_error(const NativePath& folder) {
  if (holds_nul(folder)) return ERROR_INVALID_NAME;
  // Windows' access rules (inherited entries, denials, the owner's rights, a
  // share's own) are best asked by doing: a new file of an unpredictable name
  // made exclusively and gone again when closed.
  NativePath probe = folder.empty() ? NativePath(L".") : folder;
  if (probe.back() != L'\\' && probe.back() != L'/' && probe.back() != L':') probe += L'\\';
  probe += L".lumbra-probe-";
  for (int attempt = 0; attempt < 4; ++attempt) {
    const NativePath name = unpredictable_name(probe);
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY |
                                 FILE_FLAG_DELETE_ON_CLOSE,
                             nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      ::CloseHandle(h);
      return 0;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return static_cast<int>(error);
  }
  return ERROR_FILE_EXISTS;
}

std::size_t name_max(const NativePath& folder) {
  constexpr std::size_t fallback = 255;
  if (holds_nul(folder)) return fallback;
  wchar_t root[MAX_PATH + 1];
  if (!::GetVolumePathNameW(folder.empty() ? L"." : folder.c_str(), root, std::size(root)))
    return fallback;
  DWORD longest = 0;
  if (!::GetVolumeInformationW(root, nullptr, 0, nullptr, &longest, nullptr, nullptr, 0) ||
      longest == 0)
    return fallback;
  return longest;
}

bool remove_file(const NativePath& path) {
  if (holds_nul(path)) return false;
  return ::DeleteFileW(path.c_str()) != 0;
}

}  // namespace lumbra::platform
