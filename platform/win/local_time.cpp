#include "platform/local_time.h"

#include <windows.h>

#include <vector>

namespace lumbra::platform {

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// SYSTEMTIME's own range: years 1601 to 30827.
std::optional<SYSTEMTIME> system_time(date::local_seconds clock) {
  const auto day = std::chrono::floor<date::days>(clock);
  const date::year_month_day ymd{day};
  const int year = static_cast<int>(ymd.year());
  if (year < 1601 || year > 30827) return std::nullopt;
  const date::hh_mm_ss<seconds> time{clock - day};
  SYSTEMTIME out{};
  out.wYear = static_cast<WORD>(year);
  out.wMonth = static_cast<WORD>(static_cast<unsigned>(ymd.month()));
  out.wDayOfWeek = static_cast<WORD>(date::weekday{day}.c_encoding());
  out.wDay = static_cast<WORD>(static_cast<unsigned>(ymd.day()));
  out.wHour = static_cast<WORD>(time.hours().count());
  out.wMinute = static_cast<WORD>(time.minutes().count());
  out.wSecond = static_cast<WORD>(time.seconds().count());
  return out;
}

date::local_seconds clock_of(const SYSTEMTIME& t) {
  return date::local_days{date::year{t.wYear} / t.wMonth / t.wDay} + std::chrono::hours{t.wHour} +
         minutes{t.wMinute} + seconds{t.wSecond};
}

// The machine's zone's rules for a year (they change from year to year); none
// when Windows cannot say. Wine has no SystemTimeToTzSpecificLocalTimeEx,
// which takes the zone itself: the plain conversions are handed the year's rules.
std::optional<TIME_ZONE_INFORMATION> rules_for(int year) {
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  TIME_ZONE_INFORMATION rules{};
  if (year < 1601 || year > 30827 ||
      ::GetDynamicTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID ||
      !::GetTimeZoneInformationForYear(static_cast<USHORT>(year), &zone, &rules))
    return std::nullopt;
  return rules;
}

int year_of(date::local_seconds clock) {
  return static_cast<int>(date::year_month_day{std::chrono::floor<date::days>(clock)}.year());
}

// The wall clock of the machine's zone at an instant.
std::optional<date::local_seconds> wall_clock_at(date::sys_seconds instant) {
  const date::local_seconds as_utc{instant.time_since_epoch()};
  const auto utc = system_time(as_utc);
  if (!utc) return std::nullopt;
  // By the rules of the local year, which near New Year may be the next or the last.
  std::optional<date::local_seconds> clock;
  for (int year = year_of(as_utc), tries = 0; tries < 2; ++tries) {
    const auto rules = rules_for(year);
    SYSTEMTIME local{};
    if (!rules || !::SystemTimeToTzSpecificLocalTime(&*rules, &*utc, &local)) return std::nullopt;
    clock = clock_of(local);
    if (year_of(*clock) == year) break;
    year = year_of(*clock);
  }
  return clock;
}

}  // namespace

// Windows keeps no time zone database: every date is read in the machine's zone.
Zone zone_for_tz(const char*) {
  return Zone::c_library_local();
}

Zone local_zone() {
  return Zone::c_library_local();
}

seconds utc_offset_at(const Zone& zone, date::sys_seconds instant) {
  if (!zone.c_library) return seconds{0};
  const auto clock = wall_clock_at(instant);
  if (!clock) return seconds{0};
  return clock->time_since_epoch() - instant.time_since_epoch();
}

std::optional<seconds> utc_offset_of_wall_clock(const Zone& zone, date::local_seconds local) {
  if (!zone.c_library) return seconds{0};
  const auto wanted = system_time(local);
  const auto rules = rules_for(year_of(local));
  if (!wanted || !rules) return seconds{0};
  // Windows' answer, and the readings at the year's standard and summer
  // offsets: each that shows the same clock again is a real instant, as the
  // C library's answers are checked on Linux.
  std::vector<seconds> offsets;
  SYSTEMTIME utc{};
  if (::TzSpecificLocalTimeToSystemTime(&*rules, &*wanted, &utc))
    offsets.push_back(local.time_since_epoch() - clock_of(utc).time_since_epoch());
  offsets.push_back(-minutes{rules->Bias + rules->StandardBias});
  offsets.push_back(-minutes{rules->Bias + rules->DaylightBias});
  std::optional<seconds> first;
  for (const seconds offset : offsets) {
    const date::sys_seconds instant{local.time_since_epoch() - offset};
    if (wall_clock_at(instant) != local) continue;
    // The clock went back: the first pass of this hour is the earlier instant,
    // the one with the larger offset.
    if (!first || offset > *first) first = offset;
  }
  return first;
}

}  // namespace lumbra::platform
