#pragma once
// Test folders for the Windows layer's tests, in the system's temporary folder.

#include "platform/paths.h"

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace lumbra::platform {

namespace fs = std::filesystem;

// A fresh folder in the system's temporary folder, removed with its contents.
class Folder {
 public:
  Folder() {
    path_ =
        fs::temp_directory_path() / (L"lumbra-test-" + std::to_wstring(::GetCurrentProcessId()) +
                                     L"-" + std::to_wstring(++count_));
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  NativePath file(const wchar_t* name) const {
    const fs::path p = path_ / name;
    std::ofstream(p, std::ios::binary) << "x";
    return p.native();
  }
  NativePath folder(const wchar_t* name) const {
    const fs::path p = path_ / name;
    fs::create_directories(p);
    return p.native();
  }

 private:
  static inline int count_ = 0;
  fs::path path_;
};

}  // namespace lumbra::platform
