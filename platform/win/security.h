#pragma once
// Who may reach a file: the access the program gives what it keeps private,
// and the check that a file is the user's own.

#include <windows.h>

#include <memory>
#include <optional>

namespace lumbra::platform::win {

struct LocalFreeDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreeDeleter>;

// Owned by the user, with access for the user, SYSTEM and Administrators only
// and none inherited from the folder: what the user's profile folders give.
// For a folder the access passes on to what is made in it. None, last error
// set, when the user cannot be known.
SecurityDescriptor private_security(bool folder);

// Whether the open file is owned by the user and no one but the user, SYSTEM
// and Administrators may change, replace or re-permission it. None, last
// error set, when its security cannot be read.
std::optional<bool> is_users_own(HANDLE file);

}  // namespace lumbra::platform::win
