#pragma once
// A capture instant as the local clock showed it, with the UTC offset in force.

#include <date/date.h>

#include <chrono>

namespace lumbra {

struct CaptureTime {
  // Wall-clock time in the offset below; keeps the fraction of a second.
  date::local_time<std::chrono::microseconds> local;
  std::chrono::seconds utc_offset{0};

  bool operator==(const CaptureTime&) const = default;
};

}  // namespace lumbra
