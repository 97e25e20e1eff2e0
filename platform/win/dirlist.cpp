/*
 * Lists a folder's entries and sorts a path by kind on Windows. list_folder first opens the path
 * for its attributes, which confirms it is a folder and gives its id. It then walks the folder
 * with FindFirstFileExW and FindNextFileW, skipping the dot entries. Each link takes its target's
 * attributes, and links that lead nowhere are dropped, as are devices. path_kind opens the path
 * once and tells a missing path, a non-disk object, a folder and a regular file apart.
 */
#include "platform/dirlist.h"

#include "platform/win/handle.h"

namespace lumbra::platform {

namespace {

// A search handle must be closed with FindClose, not CloseHandle; this deleter does that on every
// return once the search has begun.
struct SearchClose {
  void operator()(HANDLE h) const { ::FindClose(h); }
};

bool is_folder(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::optional<FolderListing> list_folder(const NativePath& native_path) {
  const auto info = win::file_information(win::open_for_attributes(native_path));
  if (!info || !is_folder(info->dwFileAttributes)) return std::nullopt;
  FolderListing listing{};
  // The 64-bit file index is built from its two halves, so high 1 and low 5 give 0x100000005.
  listing.id = FolderId{info->dwVolumeSerialNumber,
                        std::uint64_t{info->nFileIndexHigh} << 32 | info->nFileIndexLow};

  // "C:\data" becomes "C:\data\*" and "D:\" becomes "D:\*". A bare "C:" gets no separator and
  // becomes "C:*".
  NativePath pattern = native_path;
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/' &&
      pattern.back() != L':')
    pattern.push_back(L'\\');
  pattern.push_back(L'*');
  WIN32_FIND_DATAW found{};
  HANDLE first = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                    nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (first == INVALID_HANDLE_VALUE) {
    // A drive's root folder has no "." and ".." to find when it is empty.
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return listing;
    return std::nullopt;
  }
  const std::unique_ptr<void, SearchClose> search(first);
  do {
    const NativePathView name = found.cFileName;
    // Inside do-while, continue jumps to the loop condition, so FindNextFileW still advances past
    // the skipped entry.
    if (name == L"." || name == L"..") continue;
    DWORD attributes = found.dwFileAttributes;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      // A link stands for what it leads to; one that leads nowhere is no file
      // to work on.
      NativePath path = pattern;
      // Replacing the pattern's trailing '*' with the entry's name gives that entry's full path.
      path.replace(path.size() - 1, 1, name);
      const auto target = win::file_information(win::open_for_attributes(path));
      if (!target) continue;
      attributes = target->dwFileAttributes;
    }
    if (attributes & FILE_ATTRIBUTE_DEVICE) continue;
    listing.entries.push_back(FolderEntry{NativePath(name), is_folder(attributes),
                                          (attributes & FILE_ATTRIBUTE_HIDDEN) != 0});
  } while (::FindNextFileW(search.get(), &found));
  // The loop stops on any FindNextFileW failure. Only ERROR_NO_MORE_FILES means the folder was
  // read to its end; any other error discards the partial listing.
  if (::GetLastError() != ERROR_NO_MORE_FILES) return std::nullopt;
  return listing;
}

PathKind path_kind(const NativePath& native_path) {
  const win::Handle handle = win::open_for_attributes(native_path);
  if (!handle) return PathKind::Missing;
  // Consoles, pipes and devices ("NUL", "COM1") are no files to read.
  if (::GetFileType(handle.get()) != FILE_TYPE_DISK) return PathKind::Other;
  const auto info = win::file_information(handle);
  // If the handle opened but its information cannot be read, the path still counts as Missing.
  if (!info) return PathKind::Missing;
  return is_folder(info->dwFileAttributes) ? PathKind::Folder : PathKind::RegularFile;
}

}  // namespace lumbra::platform
