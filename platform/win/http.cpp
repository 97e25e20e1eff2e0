// The HTTP exchange over WinHTTP.
#include "platform/http.h"

// Before windows.h, which would bring the older socket header; the address
// readers need both socket headers before them.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <mstcpip.h>

#include "platform/win/winhttp_call.h"

#include <winhttp.h>

#include <cstring>

namespace lumbra::platform {

HttpExchange http_exchange(const HttpRequest& request, const BodySink& sink) {
  win::WinHttpCall call;
  call.url = request.url;
  call.json_body = request.json_body;
  call.header_lines = request.header_lines;
  call.user_agent = request.user_agent;
  call.total = std::chrono::seconds(request.timeout_secs);
  return win::run_winhttp(call, sink).exchange;
}

std::optional<std::string> url_host(const std::string& url) {
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, url.data(),
                                         static_cast<int>(url.size()), nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, url.data(), static_cast<int>(url.size()), wide.data(), size);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts) ||
      parts.dwHostNameLength == 0)
    return std::nullopt;
  std::wstring_view name(parts.lpszHostName, parts.dwHostNameLength);
  // An IPv6 address is the whole bracketed part (Wine's reader stops at its
  // first colon).
  if (name.front() == L'[') {
    const std::wstring_view rest(parts.lpszHostName);
    const auto close = rest.find(L']');
    if (close == std::wstring_view::npos) return std::nullopt;
    name = rest.substr(1, close - 1);
  }
  std::string host;
  for (const wchar_t c : name) {
    // A host name WinHTTP connects to is ASCII; anything else is not read here.
    if (c > 0x7F) return std::nullopt;
    host.push_back(c >= L'A' && c <= L'Z' ? static_cast<char>(c - L'A' + 'a')
                                          : static_cast<char>(c));
  }
  return host;
}

bool is_loopback_url(const std::string& url) {
  const auto host = url_host(url);
  if (!host) return false;
  if (*host == "localhost") return true;
  // Not strict: every IPv4 spelling the resolver takes ("127.1", "0x7f.0.0.1",
  // "2130706433") is read as it would be.
  IN_ADDR v4{};
  USHORT port = 0;
  if (::RtlIpv4StringToAddressExA(host->c_str(), FALSE, &v4, &port) == 0)
    return v4.S_un.S_un_b.s_b1 == 127;
  IN6_ADDR v6{};
  ULONG scope = 0;
  if (::RtlIpv6StringToAddressExA(host->c_str(), &v6, &scope, &port) != 0) return false;
  static constexpr unsigned char LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(v6.u.Byte, LOOPBACK, 16) == 0) return true;
  return std::memcmp(v6.u.Byte, MAPPED, 12) == 0 && v6.u.Byte[12] == 127;
}

}  // namespace lumbra::platform
