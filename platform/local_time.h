#pragma once
// Local time: an instant on a zone's wall clock and a wall-clock time as an
// instant. Linux reads zones from the time zone database and otherwise
// converts as its C library does; Windows has no database and converts with
// the system's own time zone functions, in the machine's zone.

#include <date/date.h>

#include <chrono>
#include <optional>

namespace date {
class time_zone;
}

namespace lumbra::platform {

// Where dates are expressed: a zone of the time zone database, or the
// system's own local time: on Linux the C library's for a $TZ the database
// has no name for ("CST-8", "/path/to/zonefile"), converted the way every other
// program on the machine converts it; on Windows the machine's zone. A null
// database zone without the system's local time is UTC.
struct Zone {
  const date::time_zone* database = nullptr;
  bool c_library = false;
  Zone(const date::time_zone* zone = nullptr) : database(zone) {}  // NOLINT: implicit on purpose
  static Zone c_library_local() {
    Zone zone;
    zone.c_library = true;
    return zone;
  }
};

// The zone dates are expressed in: on Linux looked up once per process from
// $TZ by zone_for_tz; on Windows the machine's zone as it is at each conversion.
Zone local_zone();
// Linux: $TZ (null when unset) naming a known zone: that zone; a rule or a
// zone file the C library reads: the C library's local time; anything else
// (or nothing): the system's zone, else UTC. The database zone is null only
// when no time zone database is installed. Windows: the machine's zone,
// whatever $TZ says.
Zone zone_for_tz(const char* tz);

// The offset from UTC of `zone`'s wall clock at an instant; 0 when the system
// cannot say.
std::chrono::seconds utc_offset_at(const Zone& zone, date::sys_seconds instant);

// The offset from UTC of a wall-clock time in `zone`: when the clock went back
// over it, the first pass's (the earlier instant); none when the clock
// skipped it.
std::optional<std::chrono::seconds> utc_offset_of_wall_clock(const Zone& zone,
                                                             date::local_seconds local);

}  // namespace lumbra::platform
