#include "platform/win/security.h"

#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

namespace lumbra::platform::win {

namespace {

struct HandleCloser {
  void operator()(HANDLE h) const { ::CloseHandle(h); }
};

// The token's user: bytes that hold a TOKEN_USER.
std::optional<std::vector<unsigned char>> token_user() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::nullopt;
  const std::unique_ptr<void, HandleCloser> token(raw);
  DWORD size = 0;
  ::GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> bytes(size);
  if (size == 0 || !::GetTokenInformation(raw, TokenUser, bytes.data(), size, &size))
    return std::nullopt;
  return bytes;
}

PSID user_of(std::vector<unsigned char>& token) {
  return reinterpret_cast<TOKEN_USER*>(token.data())->User.Sid;
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) {
  return ::IsWellKnownSid(sid, type) != FALSE;
}

// Rights that let their holder change the file's bytes, put another file in
// its place, or give themselves either.
constexpr ACCESS_MASK CHANGING_RIGHTS = FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC |
                                        WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

}  // namespace

SecurityDescriptor private_security(bool folder) {
  auto token = token_user();
  if (!token) return nullptr;
  LPWSTR user_text = nullptr;
  if (!::ConvertSidToStringSidW(user_of(*token), &user_text)) return nullptr;
  const std::wstring user(user_text);
  ::LocalFree(user_text);
  // P: nothing inherited from the folder; OICI: files and folders made inside
  // get the same.
  const std::wstring inherit = folder ? L"OICI" : L"";
  const std::wstring sddl = L"O:" + user + L"D:P(A;" + inherit + L";FA;;;" + user + L")(A;" +
                            inherit + L";FA;;;SY)(A;" + inherit + L";FA;;;BA)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr))
    return nullptr;
  return SecurityDescriptor(descriptor);
}

std::optional<bool> is_users_own(HANDLE file) {
  auto token = token_user();
  if (!token) return std::nullopt;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD failed = ::GetSecurityInfo(file, SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         &owner, nullptr, &dacl, nullptr, &raw);
  if (failed != ERROR_SUCCESS) {
    ::SetLastError(failed);
    return std::nullopt;
  }
  const SecurityDescriptor descriptor(raw);
  if (owner == nullptr || !::EqualSid(owner, user_of(*token))) return false;
  // No DACL at all lets everyone do anything.
  if (dacl == nullptr) return false;
  for (WORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // Entries only for what is made inside do not apply to the file itself.
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    PSID sid = nullptr;
    ACCESS_MASK mask = 0;
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        // The two share this layout: a mask, then the SID.
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        mask = allowed->Mask;
        sid = &allowed->SidStart;
        break;
      }
      case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
        // Grants that files never carry: not judged, so not trusted.
        return false;
      default:
        continue;  // denials, audits and labels grant nothing
    }
    if ((mask & CHANGING_RIGHTS) == 0) continue;
    // SYSTEM and Administrators can take any file anyway, and the user's
    // profile gives them full access to everything in it. OWNER RIGHTS is the
    // owner, the user here.
    if (::EqualSid(sid, user_of(*token)) || is_well_known(sid, WinLocalSystemSid) ||
        is_well_known(sid, WinBuiltinAdministratorsSid) ||
        is_well_known(sid, WinCreatorOwnerRightsSid))
      continue;
    return false;
  }
  return true;
}

}  // namespace lumbra::platform::win
