#include "media/geocoder.h"

#include "contract/place.h"
#include "contract/settings.h"
#include "media/http_call.h"
#include "media/ollama.h"
#include "platform/cancel.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/paths.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lumbra {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr long REQUEST_TIMEOUT_SECS = 10;
// A little over a second between starts: the service counts arrivals, which
// trail our starts by a moment that varies.
constexpr auto REQUEST_GAP = 1100ms;
// Failures are not worth a request per file: a point that got no place is not
// asked again for a while, nor is a service that could not be reached.
constexpr auto FAILED_POINT_MEMORY = 10min;
constexpr auto UNREACHABLE_MEMORY = 1min;
// A real answer is a few hundred bytes.
constexpr std::size_t ANSWER_LIMIT = std::size_t{1} << 20;
constexpr std::uintmax_t CACHE_FILE_LIMIT = std::uintmax_t{16} << 20;

constexpr const char* NO_NAME_TEXT = "这个位置没有地名";
constexpr const char* UNREADABLE_TEXT = "反查服务的答复看不懂";

// The address keys a place is taken from, the most specific first. Finer keys
// (roads, neighbourhoods, houses) name too little to tell a shoot by; coarser
// ones (state, country) too much.
constexpr std::array<std::string_view, 7> LOCAL_KEYS = {
    "village", "town", "suburb", "city_district", "district", "borough", "hamlet"};
// Elsewhere a county holds its cities; a Chinese city (市) holds its counties
// and districts (县/区).
constexpr std::array<std::string_view, 4> WIDER_KEYS = {"city", "municipality", "county",
                                                        "state_district"};
constexpr std::array<std::string_view, 4> WIDER_KEYS_CN = {"county", "city", "municipality",
                                                           "state_district"};

std::string rounded(double degrees) {
  double r = std::round(degrees * 1000) / 1000;
  if (r == 0) r = 0;  // no "-0.000"
  return fmt::format("{:.3f}", r);
}

std::optional<std::string> name_at(const Json& address, std::string_view key) {
  const auto it = address.find(key);
  if (it == address.end() || !it->is_string()) return std::nullopt;
  return place_from_name(it->get_ref<const std::string&>());
}

// The service's own words when it explains a failure.
std::optional<std::string> error_message(const Json& error) {
  if (error.is_string()) return error.get<std::string>();
  if (error.is_object())
    if (auto message = error.find("message"); message != error.end() && message->is_string())
      return message->get<std::string>();
  return std::nullopt;
}

std::string refusal_text(const std::string& service) {
  return fmt::format(
      "反查服务地址（{}）不是 https：坐标会明文传出去，所以没有发送 —— 在「设置」里改用 https "
      "地址。",
      service);
}

// What one lookup came to, and how far its lesson reaches.
struct Outcome {
  // Already: the reason was known before asking; Stopped: nothing was learnt.
  enum Reach { Place, Point, Service, Already, Stopped };
  Reach reach;
  std::string text;  // the place, or the reason
};

}  // namespace

std::optional<fs::path> default_geocoder_cache_file() {
  auto home = platform::cache_home();
  if (!home) return std::nullopt;
  return *home / platform::CACHE_FOLDER / "geocode.json";
}

Expected<std::string> place_from_answer(const Json& answer) {
  if (!answer.is_object()) return Failure{UNREADABLE_TEXT};
  if (auto error = answer.find("error"); error != answer.end()) {
    // Nominatim's answer for a point with nothing near it.
    const auto message = error_message(*error);
    if (!message || *message == "Unable to geocode") return Failure{NO_NAME_TEXT};
    return Failure{fmt::format("反查服务答复出错：{}", http::readable(*message))};
  }
  const auto address = answer.find("address");
  if (address == answer.end() || !address->is_object()) return Failure{NO_NAME_TEXT};
  for (std::string_view key : LOCAL_KEYS)
    if (auto place = name_at(*address, key)) return std::move(*place);
  const auto country = address->find("country_code");
  const bool china = country != address->end() && *country == "cn";
  for (std::string_view key : china ? WIDER_KEYS_CN : WIDER_KEYS)
    if (auto place = name_at(*address, key)) return std::move(*place);
  return Failure{NO_NAME_TEXT};
}

// ---------------------------------------------------------------------------

struct Geocoder::State {
  explicit State(GeocoderConfig c) : config(std::move(c)) {}

  // One lookup under way; those who want the same point wait for it.
  struct Flight {
    bool done = false;
    bool abandoned = false;  // its asker was stopped: someone else must ask
    std::optional<Expected<std::string>> result;
  };
  struct Remembered {
    std::string reason;
    Clock::time_point until;
  };
  struct Entry {
    std::string service, lat, lon, place;
  };
  using Places = std::list<Entry>;  // oldest first

  const GeocoderConfig config;

  std::mutex mutex;
  std::condition_variable changed;
  std::string service = DEFAULT_GEOCODER_URL;
  bool loaded = false;
  Places places;
  std::unordered_map<std::string, Places::iterator> place_index;
  std::unordered_map<std::string, Remembered> failed_points;
  std::map<std::string, Remembered> unreachable;  // by service
  std::unordered_map<std::string, std::shared_ptr<Flight>> in_flight;
  Clock::time_point next_start{};

  std::mutex file_mutex;  // one writer of the cache file at a time

  static std::string key_of(const std::string& service, const std::string& lat,
                            const std::string& lon) {
    return service + '\n' + lat + ',' + lon;
  }

  // The service's remembered failure, while it lasts.
  std::optional<std::string> unreachable_reason(const std::string& svc) const {
    const auto it = unreachable.find(svc);
    if (it == unreachable.end() || Clock::now() >= it->second.until) return std::nullopt;
    return it->second.reason;
  }

  std::optional<Expected<std::string>> known(const std::string& svc, const std::string& key) {
    if (auto it = place_index.find(key); it != place_index.end()) return it->second->place;
    if (auto it = failed_points.find(key); it != failed_points.end()) {
      if (Clock::now() < it->second.until) return Failure{it->second.reason};
      failed_points.erase(it);
    }
    if (auto reason = unreachable_reason(svc)) return Failure{*reason};
    return std::nullopt;
  }

  void add_place(Entry entry) {
    std::string key = key_of(entry.service, entry.lat, entry.lon);
    if (place_index.contains(key)) return;
    places.push_back(std::move(entry));
    place_index.emplace(std::move(key), std::prev(places.end()));
    while (places.size() > GEOCODER_CACHE_ENTRIES) {
      const Entry& oldest = places.front();
      place_index.erase(key_of(oldest.service, oldest.lat, oldest.lon));
      places.pop_front();
    }
  }

  void remember_failed_point(const std::string& key, std::string reason) {
    const auto now = Clock::now();
    std::erase_if(failed_points, [&](const auto& entry) { return now >= entry.second.until; });
    failed_points[key] = {std::move(reason), now + FAILED_POINT_MEMORY};
  }

  // Waits for the next request slot, spaced from the last request's start.
  // The reason not to send instead, when the service failed meanwhile or the
  // work was stopped.
  std::optional<std::string> await_slot(std::unique_lock<std::mutex>& lock,
                                        const std::string& svc) {
    for (;;) {
      if (platform::cancel_requested()) return platform::CANCELLED_TEXT;
      if (auto reason = unreachable_reason(svc)) return reason;
      const auto now = Clock::now();
      if (now >= next_start) {
        next_start = now + REQUEST_GAP;
        return std::nullopt;
      }
      changed.wait_until(lock, std::min(next_start, now + platform::CANCEL_POLL));
    }
  }

  Outcome ask(const std::string& svc, const std::string& lat, const std::string& lon) const {
    const std::string url = fmt::format(
        "{}/reverse?lat={}&lon={}&format=jsonv2&accept-language=zh-CN&zoom={}&addressdetails=1",
        svc, lat, lon, GEOCODER_ZOOM);
    const auto got = http::collect(
        {.url = url, .timeout_secs = REQUEST_TIMEOUT_SECS, .user_agent = config.user_agent},
        ANSWER_LIMIT);
    const http::Exchange& exchange = got.exchange;
    using platform::HttpFailure;
    if (exchange.failure == HttpFailure::Setup) return {Outcome::Point, exchange.error};
    if (exchange.failure == HttpFailure::Cancelled)
      return {Outcome::Stopped, platform::CANCELLED_TEXT};
    if (exchange.failed() && !exchange.answered) {
      if (exchange.failure == HttpFailure::TimedOut)
        return {Outcome::Service, fmt::format("反查服务 {} 秒内没有答复", REQUEST_TIMEOUT_SECS)};
      return {Outcome::Service, fmt::format("连不上反查服务（{}）", exchange.error)};
    }
    if (!http::is_success(exchange.status)) {
      // Refused, rate-limited or down: every other point would hear the same.
      const bool service_wide =
          exchange.status == 403 || exchange.status == 429 || exchange.status == 503;
      return {service_wide ? Outcome::Service : Outcome::Point,
              fmt::format("反查服务答复出错（HTTP {}）", exchange.status)};
    }
    if (got.too_large) return {Outcome::Point, http::too_large_text("反查服务", ANSWER_LIMIT)};
    if (exchange.failed()) return {Outcome::Point, UNREADABLE_TEXT};
    const auto parsed = read_json(http::valid_utf8(got.body), false);
    if (!parsed) return {Outcome::Point, UNREADABLE_TEXT};
    auto place = place_from_answer(*parsed.value);
    if (!place) return {Outcome::Point, place.error()};
    return {Outcome::Place, std::move(place).value()};
  }

  // Reads the cache file once, before the first lookup. A file that cannot be
  // read is no loss: every place in it can be asked for again.
  void load() {
    loaded = true;
    if (config.cache_file.empty()) return;
    std::error_code ec;
    // Never block on a pipe or read a runaway file planted in its place.
    if (!fs::is_regular_file(config.cache_file, ec) ||
        fs::file_size(config.cache_file, ec) > CACHE_FILE_LIMIT || ec)
      return;
    const auto read = platform::read_file(config.cache_file);
    if (!read.bytes) return;
    const auto parsed = read_json(*read.bytes, false);
    if (!parsed || !parsed.value->is_object()) return;
    const auto list = parsed.value->find("places");
    if (list == parsed.value->end() || !list->is_array()) return;
    for (const Json& entry : *list) {
      if (!entry.is_object()) continue;
      const auto text = [&](const char* name) -> std::optional<std::string> {
        const auto it = entry.find(name);
        if (it == entry.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
      };
      const auto svc = text("service"), lat = text("lat"), lon = text("lon");
      const auto place = text("place");
      if (!svc || !lat || !lon || !place) continue;
      if (auto clean = place_from_name(*place)) add_place({*svc, *lat, *lon, std::move(*clean)});
    }
  }

  // The whole cache, written aside and moved into place. The folder is the
  // user's, yet a link found at the file's name is replaced, never written
  // through. A failed write costs a request in a later run, nothing more.
  void save() {
    if (config.cache_file.empty()) return;
    std::lock_guard file_lock(file_mutex);
    std::vector<Entry> snapshot;
    {
      std::lock_guard lock(mutex);
      snapshot.assign(places.begin(), places.end());
    }
    Json list = Json::array();
    for (const Entry& e : snapshot) {
      Json entry = json_object(4);
      entry["service"] = e.service;
      entry["lat"] = e.lat;
      entry["lon"] = e.lon;
      entry["place"] = e.place;
      list.push_back(std::move(entry));
    }
    Json record = json_object(1);
    record["places"] = std::move(list);
    if (config.cache_file.has_parent_path() &&
        platform::create_private_dir(config.cache_file.parent_path()))
      return;
    platform::write_file_atomic(config.cache_file, dump_compact(record), 0600,
                                platform::Links::Replace);
  }
};

Geocoder::Geocoder(GeocoderConfig config) : state_(std::make_unique<State>(std::move(config))) {}

Geocoder::~Geocoder() = default;

void Geocoder::set_service(std::string_view base_url) {
  std::lock_guard lock(state_->mutex);
  state_->service = normalize_endpoint(base_url);
}

Expected<std::string> Geocoder::place_for(const GeoPoint& point) {
  if (!usable_point(point)) return Failure{"坐标不在有效范围内"};
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (!s.loaded) s.load();
  const std::string service = s.service;
  if (!platform::travels_privately(service)) return Failure{refusal_text(service)};
  const std::string lat = rounded(point.lat), lon = rounded(point.lon);
  const std::string key = State::key_of(service, lat, lon);

  for (;;) {
    if (platform::cancel_requested()) return Failure{platform::CANCELLED_TEXT};
    if (auto answer = s.known(service, key)) return std::move(*answer);
    const auto it = s.in_flight.find(key);
    if (it == s.in_flight.end()) break;
    const auto flight = it->second;
    while (!flight->done && !platform::cancel_requested())
      s.changed.wait_for(lock, platform::CANCEL_POLL);
    if (flight->done && !flight->abandoned) return *flight->result;
  }

  const auto flight = std::make_shared<State::Flight>();
  s.in_flight.emplace(key, flight);
  Outcome outcome{Outcome::Stopped, platform::CANCELLED_TEXT};
  if (auto reason = s.await_slot(lock, service)) {
    if (!platform::cancel_requested()) outcome = {Outcome::Already, std::move(*reason)};
  } else {
    lock.unlock();
    outcome = s.ask(service, lat, lon);
    lock.lock();
  }

  switch (outcome.reach) {
    case Outcome::Place:
      s.add_place({service, lat, lon, outcome.text});
      break;
    case Outcome::Point:
      s.remember_failed_point(key, outcome.text);
      break;
    case Outcome::Service:
      s.unreachable[service] = {outcome.text, Clock::now() + UNREACHABLE_MEMORY};
      break;
    case Outcome::Already:
      break;
    case Outcome::Stopped:
      flight->abandoned = true;
      break;
  }
  Expected<std::string> result = outcome.reach == Outcome::Place
                                     ? Expected<std::string>(outcome.text)
                                     : Expected<std::string>(Failure{outcome.text});
  flight->result = result;
  flight->done = true;
  s.in_flight.erase(key);
  s.changed.notify_all();
  lock.unlock();
  if (outcome.reach == Outcome::Place) s.save();
  return result;
}

}  // namespace lumbra
