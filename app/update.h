#pragma once
// The start-up version check: read the published version file over HTTPS and
// tell whether it names a newer version than ours. Nothing is ever downloaded.

#include "contract/expected.h"
#include "contract/json.h"
#include "surface/answer.h"
#include "surface/shell.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumbra {

// The version a version file publishes: the Windows line's number wherever it
// stands, else the first line's that has one. Numbers are runs of ASCII digits
// and dots without trailing dots; in a line, the first run with a dot wins
// over runs without. Ill-formed UTF-8 and leading byte-order marks are harmless.
std::optional<std::string> find_latest_version(std::string_view text);

// Negative, zero or positive as `a` is older than, equal to or newer than `b`,
// part by part from the left; missing and unreadable parts count as 0.
int compare_versions(std::string_view a, std::string_view b);

struct UpdateUrl {
  std::string host;  // without the port
  std::uint16_t port = 443;
  std::string path;  // from the first "/", at least "/"
};
// Splits an "https://host[:port]/path" address.
Expected<UpdateUrl> parse_update_url(std::string_view url);

struct UpdateSource {
  std::string version_file_url;
  // Trust only this certificate authority file (tests); the system's otherwise.
  std::optional<std::string> ca_file;
};

// The maker's version file, on the host chosen when the program is built.
UpdateSource default_update_source();
// The download page on the version file's host (and port): "https://host/lumbra/download/".
Expected<std::string> download_page_url(const UpdateSource& source);
// The default source's download page.
std::string download_page_url();

// The UpdateCheckResult: {current, latest, hasUpdate, error}. Never fails:
// every failure is one of the fixed texts in `error`. Blocks for up to the
// request's time-outs; call it from a task thread.
Json check_update(const UpdateSource& source);

// Opens the source's download page in the user's browser; the opener's failure text if that fails.
Answer open_download_page(ShellServices& shell, const UpdateSource& source);

}  // namespace lumbra
