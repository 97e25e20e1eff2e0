#pragma once
// What the Windows layer's tests look at in a file: its bytes and who may
// reach it.

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace lumbra::platform {

inline std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The rights each SID ("S-1-5-18") is granted on `path` itself, or
// {"error": code} when its security cannot be read.
inline std::map<std::wstring, ACCESS_MASK> grants(const std::wstring& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD failed =
      ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor);
  if (failed != ERROR_SUCCESS) return {{L"error", failed}};
  std::map<std::wstring, ACCESS_MASK> out;
  for (WORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    ::GetAce(dacl, i, &entry);
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || (ace->Header.AceFlags & INHERIT_ONLY_ACE))
      continue;
    LPWSTR sid = nullptr;
    ::ConvertSidToStringSidW(&ace->SidStart, &sid);
    out[sid] |= ace->Mask;
    ::LocalFree(sid);
  }
  ::LocalFree(descriptor);
  return out;
}

// This process's user as a SID text.
inline std::wstring user_sid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  unsigned char buffer[256];
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
  ::CloseHandle(token);
  LPWSTR sid = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid);
  std::wstring out(sid);
  ::LocalFree(sid);
  return out;
}

// Whether `path` is private: full access for the user, and any access at all
// only for the user, SYSTEM and Administrators.
inline bool is_private(const std::wstring& path) {
  const auto granted = grants(path);
  const std::wstring user = user_sid();
  for (const auto& [sid, mask] : granted)
    if (sid != user && sid != L"S-1-5-18" && sid != L"S-1-5-32-544") return false;
  const auto own = granted.find(user);
  return own != granted.end() && (own->second & FILE_ALL_ACCESS) == FILE_ALL_ACCESS;
}

// Gives Everyone full access to `path`, and nothing else.
inline bool let_everyone_write(const std::wstring& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;WD)", SDDL_REVISION_1,
                                                              &descriptor, nullptr))
    return false;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  const DWORD failed =
      ::SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr);
  ::LocalFree(descriptor);
  return failed == ERROR_SUCCESS;
}

// A symbolic link at `link` to `target`; false where the system makes none
// (Wine says it made one and leaves nothing there).
inline bool make_link(const std::wstring& link, const std::wstring& target) {
  ::CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace lumbra::platform
