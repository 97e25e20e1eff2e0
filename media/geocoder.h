#pragma once
// Place names for recorded coordinates, from a Nominatim-compatible reverse
// lookup (GET {service}/reverse). A free public service is shared by everyone,
// so one Geocoder serves the whole program: it sends at most one request a
// second, asks once for a point however many files share it, and keeps what
// it learnt, in memory and in a file, so a second run of the same footage
// sends nothing. Only the rounded coordinates and the User-Agent leave the
// machine.

#include "contract/expected.h"
#include "contract/geo.h"
#include "contract/json.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace lumbra {

// Village and suburb level: the names a shoot is known by.
inline constexpr int GEOCODER_ZOOM = 13;
// Places kept, in memory and on disk; the oldest go first.
inline constexpr std::size_t GEOCODER_CACHE_ENTRIES = 10'000;

struct GeocoderConfig {
  std::string user_agent;  // names the program and its version, e.g. "Lumbra/1.2.7"
  // Where places are kept between runs; empty: in memory only.
  std::filesystem::path cache_file;
};

// <cache home>/lumbra/geocode.json; none when no cache home is known.
std::optional<std::filesystem::path> default_geocoder_cache_file();

// The place an answer of /reverse?format=jsonv2 names: the most specific
// meaningful name in its address, cleaned like a folder place; or the reason
// there is none ("这个位置没有地名", …).
Expected<std::string> place_from_answer(const Json& answer);

class Geocoder {
 public:
  explicit Geocoder(GeocoderConfig config);
  ~Geocoder();
  Geocoder(const Geocoder&) = delete;
  Geocoder& operator=(const Geocoder&) = delete;

  // The service asked from now on (the setting, read when a run starts); at
  // first the public OpenStreetMap service.
  void set_service(std::string_view base_url);

  // The place name for `point`, or the plain reason there is none. Safe from
  // any number of threads at once; a stop of the calling thread's work ends its
  // wait or request at once with the cancelled text.
  Expected<std::string> place_for(const GeoPoint& point);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lumbra
