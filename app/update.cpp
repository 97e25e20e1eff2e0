/*
 * Checks for a newer release. It fetches a text version file over HTTPS, picks a version out of
 * it, and compares that version part by part with APP_VERSION. The result goes to the page as JSON
 * with current, latest, hasUpdate and error. The version file's address comes from an
 * UpdateSource, either the built-in one from LUMBRA_UPDATE_HOST or one given with its own CA file.
 * The download page is derived from the same host and port. A failure, including an exception
 * thrown during the check, becomes error text in that JSON.
 */
#include "app/update.h"

#include "app/shell_utils.h"
#include "app/version.h"
#include "contract/unicode.h"
#include "platform/https_get.h"

#include <fmt/format.h>

#include <charconv>

#ifndef LUMBRA_UPDATE_HOST
#error "LUMBRA_UPDATE_HOST names the host serving the version file; app/CMakeLists.txt sets it"
#endif

namespace lumbra {

namespace {

constexpr std::string_view UPDATE_HOST = LUMBRA_UPDATE_HOST;
constexpr std::string_view VERSION_FILE_PATH = "/lumbra/download/banben.txt";
constexpr std::string_view DOWNLOAD_PAGE_PATH = "/lumbra/download/";
constexpr std::string_view USER_AGENT = "Lumbra-VersionCheck";
// A UTF-8 byte order mark; find_latest_version strips any number of them from the start.
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// The first run with a dot, else the first run; none without digits.
std::optional<std::string_view> line_candidate(std::string_view line) {
  // E.g. "v2 build 1.4.0." keeps "2" as the run without a dot, then returns "1.4.0" with its
  // closing dot cut.
  std::optional<std::string_view> without_dot;
  std::size_t i = 0;
  while (i < line.size()) {
    if (!is_ascii_digit(line[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < line.size() && (is_ascii_digit(line[end]) || line[end] == '.')) ++end;
    std::string_view run = line.substr(i, end - i);
    while (run.ends_with('.')) run.remove_suffix(1);
    if (run.find('.') != std::string_view::npos) return run;
    if (!without_dot) without_dot = run;
    i = end;
  }
  return without_dot;
}

// A line starting with "win" in any ASCII case gives the version find_latest_version returns at
// once.
bool begins_with_win(std::string_view line) {
  if (line.size() < 3) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    const char c = line[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != "win"[i]) return false;
  }
  return true;
}

std::uint64_t version_part(std::string_view part) {
  part = unicode::trim_white_space(part);
  if (part.starts_with('+')) part.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  // A part that is not wholly a number, or that overflows, reads as 0, so "1.2-beta" compares as
  // "1.0".
  if (part.empty() || error != std::errc() || end != part.data() + part.size()) return 0;
  return value;
}

// Our own request API does not escape anything, so bytes that cannot stand in
// an address are escaped here, as the reference request API does by itself.
std::string escaped_path(std::string_view path) {
  // E.g. a space becomes "%20" and each byte of a non-ASCII letter its own %XX; '%' is kept, so
  // escapes already in the path pass through.
  std::string out;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F)
      out += fmt::format("%{:02X}", byte);
    else
      out.push_back(c);
  }
  return out;
}

Json check_result(std::optional<std::string> latest, std::optional<std::string> error) {
  // hasUpdate is false when no version was found.
  const bool newer = latest && compare_versions(*latest, APP_VERSION) > 0;
  Json result = json_object(4);
  result["current"] = APP_VERSION;
  result["latest"] = latest ? Json(*latest) : Json(nullptr);
  result["hasUpdate"] = newer;
  result["error"] = error ? Json(*error) : Json(nullptr);
  return result;
}

Json check_failed(std::string text) {
  return check_result(std::nullopt, std::move(text));
}

Json run_check(const UpdateSource& source) {
  const auto url = parse_update_url(source.version_file_url);
  if (!url) return check_failed(url.error());

  platform::HttpsGetOptions options;
  options.user_agent = std::string(USER_AGENT);
  options.ca_file = source.ca_file;
  // Port 0 stands for the scheme's own port.
  const std::string port = url->port == 0 ? "" : fmt::format(":{}", url->port);
  const auto got = platform::https_get(
      fmt::format("https://{}{}{}", url->host, port, escaped_path(url->path)), options);

  using platform::HttpsStage;
  // Failures up to receiving each get their own message; Read and None go on to the status check.
  switch (got.failed) {
    case HttpsStage::CreateClient:
      return check_failed("无法创建 HTTPS 连接");
    case HttpsStage::OpenRequest:
      return check_failed("无法为这个地址建立请求");
    case HttpsStage::Connect:
      return check_failed(fmt::format("连不上 {}", url->host));
    case HttpsStage::Send:
      return check_failed("发送请求失败（可能没有网络）");
    case HttpsStage::Receive:
      return check_failed("等待响应失败（可能被防火墙或代理拦下）");
    case HttpsStage::Read:
    case HttpsStage::None:
      break;
  }
  // The status is known before the body is read, so it is reported first.
  if (got.status != 200) return check_failed(fmt::format("服务器返回 HTTP {}", got.status));
  // A body cut short under status 200 is still refused before any version is sought in it.
  if (got.failed == HttpsStage::Read) return check_failed("读取响应失败");

  auto latest = find_latest_version(got.body);
  if (!latest) return check_failed("远端版本文件里没找到版本号");
  return check_result(std::move(latest), std::nullopt);
}

}  // namespace

std::optional<std::string> find_latest_version(std::string_view text) {
  // Versions are ASCII, so ill-formed bytes (U+FFFD when decoded) never touch
  // a candidate, and the text is searched as it came.
  while (text.starts_with(BYTE_ORDER_MARK)) text.remove_prefix(BYTE_ORDER_MARK.size());
  // Holds the first line's candidate, used when no line starts with "win".
  std::optional<std::string_view> first;
  std::size_t start = 0;
  // start <= size lets the text after the last newline be read; once start passes the size, the
  // loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = unicode::trim_white_space(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    const auto candidate = line_candidate(line);
    if (!candidate) continue;
    if (begins_with_win(line)) return std::string(*candidate);
    if (!first) first = candidate;
  }
  if (!first) return std::nullopt;
  return std::string(*first);
}

int compare_versions(std::string_view a, std::string_view b) {
  // E.g. "1.10" against "1.9": 1 equals 1, then 10 > 9 gives 1; "1.0" and "1" are equal.
  while (!a.empty() || !b.empty()) {
    // An exhausted side keeps answering 0 for its missing parts.
    const auto take = [](std::string_view& rest) {
      const std::size_t dot = rest.find('.');
      const std::string_view part = rest.substr(0, dot);
      rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
      return version_part(part);
    };
    const std::uint64_t left = take(a);
    const std::uint64_t right = take(b);
    if (left != right) return left < right ? -1 : 1;
  }
  return 0;
}

Expected<UpdateUrl> parse_update_url(std::string_view url) {
  if (url.starts_with("https://")) url.remove_prefix(8);
  const std::size_t slash = url.find('/');
  const std::string_view authority = url.substr(0, slash);
  UpdateUrl parsed;
  // Without a slash the path is "/"; the port stays 0 when the authority has no colon.
  parsed.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  std::string_view host = authority;
  // The last colon splits off the port, e.g. "host:8443/v.txt" gives host "host" and port 8443.
  if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view digits = authority.substr(colon + 1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint16_t port = 0;
    // Parsing into uint16_t refuses anything above 65535 as out of range.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
      return Failure{fmt::format("端口不对：{}", authority.substr(colon + 1))};
    parsed.port = port;
  }
  if (host.empty()) return Failure{"链接里没有主机名"};
  parsed.host = std::string(host);
  return parsed;
}

UpdateSource default_update_source() {
  // The built-in source sets no CA file.
  return UpdateSource{fmt::format("https://{}{}", UPDATE_HOST, VERSION_FILE_PATH), std::nullopt};
}

Expected<std::string> download_page_url(const UpdateSource& source) {
  const auto url = parse_update_url(source.version_file_url);
  if (!url) return Failure{url.error()};
  // The scheme's own port is left out, as in the built-in address.
  const std::string port =
      url->port == 0 || url->port == 443 ? "" : fmt::format(":{}", url->port);
  return fmt::format("https://{}{}{}", url->host, port, DOWNLOAD_PAGE_PATH);
}

std::string download_page_url() {
  return fmt::format("https://{}{}", UPDATE_HOST, DOWNLOAD_PAGE_PATH);
}

Json check_update(const UpdateSource& source) {
  // An exception escaping the check still yields the four-key result, with an error text.
  try {
    return run_check(source);
  } catch (...) {
    return check_failed("版本检测线程异常退出");
  }
}

Answer open_download_page(ShellServices& shell, const UpdateSource& source) {
  const auto page = download_page_url(source);
  // A bad version-file address is reported as it is; otherwise open_url still applies its own
  // scheme check to the built address.
  if (!page) return Answer::error(page.error());
  return open_url(shell, page.value());
}

}  // namespace lumbra
