#include "platform/local_time.h"

#include <date/tz.h>

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace lumbra::platform {

namespace {

using std::chrono::seconds;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A POSIX rule: a name of three or more letters (or <…> quoted) and an offset,
// then anything the C library makes of summer time ("CST-8", "EST5EDT,M3.2.0,M11.1.0").
bool is_posix_rule(std::string_view tz) {
  std::size_t pos = 0;
  if (!tz.empty() && tz.front() == '<') {
    const auto close = tz.find('>');
    if (close == std::string_view::npos || close < 4) return false;
    pos = close + 1;
  } else {
    while (pos < tz.size() &&
           ((tz[pos] >= 'A' && tz[pos] <= 'Z') || (tz[pos] >= 'a' && tz[pos] <= 'z')))
      ++pos;
    if (pos < 3) return false;
  }
  if (pos < tz.size() && (tz[pos] == '+' || tz[pos] == '-')) ++pos;
  return pos < tz.size() && is_digit(tz[pos]);
}

// The C library's answer for a wall-clock time: each reading of it (summer
// time or not) that converts back to the same clock is a real instant.
std::optional<seconds> c_library_wall_clock(date::local_seconds local) {
  const auto day = std::chrono::floor<date::days>(local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<seconds> clock{local - day};
  std::tm wanted{};
  wanted.tm_year = static_cast<int>(ymd.year()) - 1900;
  wanted.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  wanted.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  wanted.tm_hour = static_cast<int>(clock.hours().count());
  wanted.tm_min = static_cast<int>(clock.minutes().count());
  wanted.tm_sec = static_cast<int>(clock.seconds().count());
  std::optional<std::pair<std::time_t, long>> first;
  for (const int dst : {1, 0}) {
    std::tm probe = wanted;
    probe.tm_isdst = dst;
    const std::time_t t = std::mktime(&probe);
    std::tm back{};
    if (!::localtime_r(&t, &back)) continue;
    if (back.tm_year != wanted.tm_year || back.tm_mon != wanted.tm_mon ||
        back.tm_mday != wanted.tm_mday || back.tm_hour != wanted.tm_hour ||
        back.tm_min != wanted.tm_min || back.tm_sec != wanted.tm_sec)
      continue;
    // The clock went back: the first pass of this hour is the earlier instant.
    if (!first || t < first->first) first = std::pair{t, back.tm_gmtoff};
  }
  if (!first) return std::nullopt;
  return seconds{first->second};
}

}  // namespace

Zone zone_for_tz(const char* tz) {
  try {
    // The system's zone alone would ignore $TZ, which users set on purpose.
    if (tz && *tz) {
      std::string_view name(tz);
      if (name.front() == ':') name.remove_prefix(1);
      try {
        return date::locate_zone(name);
      } catch (const std::exception&) {
      }
      struct stat st {};
      const bool zone_file = !name.empty() && name.front() == '/' &&
                             ::stat(std::string(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
      if (zone_file || (tz[0] != ':' && is_posix_rule(name))) return Zone::c_library_local();
    }
    try {
      return date::current_zone();
    } catch (const std::exception&) {
    }
    return date::locate_zone("UTC");
  } catch (const std::exception&) {
    return Zone{};
  }
}

Zone local_zone() {
  static const Zone zone = [] {
    ::tzset();
    return zone_for_tz(std::getenv("TZ"));
  }();
  return zone;
}

seconds utc_offset_at(const Zone& zone, date::sys_seconds instant) {
  if (zone.c_library) {
    const std::time_t t = instant.time_since_epoch().count();
    std::tm local{};
    if (::localtime_r(&t, &local)) return seconds{local.tm_gmtoff};
    return seconds{0};
  }
  if (zone.database) return zone.database->get_info(instant).offset;
  return seconds{0};
}

std::optional<seconds> utc_offset_of_wall_clock(const Zone& zone, date::local_seconds local) {
  if (zone.c_library) return c_library_wall_clock(local);
  if (!zone.database) return seconds{0};
  const auto info = zone.database->get_info(local);
  switch (info.result) {
    case date::local_info::unique:
      return info.first.offset;
    case date::local_info::ambiguous:
      // The clock went back: the first pass of this hour is the earlier instant.
      return info.first.offset;
    case date::local_info::nonexistent:
      break;
  }
  return std::nullopt;
}

}  // namespace lumbra::platform
