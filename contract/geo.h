#pragma once
// A point on the earth as photos and clips record it.

#include <cmath>

namespace lumbra {

struct GeoPoint {
  double lat = 0;  // degrees, north positive
  double lon = 0;  // degrees, east positive
  bool operator==(const GeoPoint&) const = default;
};

// Inside the valid ranges and not (0, 0), which devices write when they had no fix.
inline bool usable_point(const GeoPoint& p) {
  return std::isfinite(p.lat) && std::isfinite(p.lon) && p.lat >= -90 && p.lat <= 90 &&
         p.lon >= -180 && p.lon <= 180 && !(p.lat == 0 && p.lon == 0);
}

}  // namespace lumbra
