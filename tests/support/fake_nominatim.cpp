/*
 * Serves GET /reverse on a loopback address in the shape of a Nominatim reverse geocoder. Each
 * request is recorded under mutex_, and lat/lon are checked. A reply is then chosen by reply_for
 * from the scripted points or the default, and is optionally held until release_held or stop. The
 * wake_ condition variable is signalled when a request arrives, is answered or released, and on
 * stop; open_ counts requests in flight for await_open. The NominatimReply factories set only
 * status, body or address, and result_body expands an address into a full jsonv2 result.
 */
#include "tests/support/fake_nominatim.h"

#include "tests/support/loopback_server.h"

#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace lumbra::test {

namespace {

constexpr const char* JSON_TYPE = "application/json; charset=utf-8";
constexpr const char* LICENCE =
    "Data © OpenStreetMap contributors, ODbL 1.0. http://osm.org/copyright";

// The newer services' error shape; older ones sent a bare string.
std::string error_body(int code, const std::string& message) {
  // For example, error_body(429, "Too Many Requests") gives {"error":{"code":429,"message":"Too
  // Many Requests"}}.
  return Json{{"error", Json{{"code", code}, {"message", message}}}}.dump();
}

std::optional<double> number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtod leaves end past the parsed part, so trailing text such as "12abc" is rejected by the
  // next check.
  const double value = std::strtod(text.c_str(), &end);
  // Overflowing input such as "1e999" parses to infinity and is rejected, as are inf and nan.
  if (*end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

// A jsonv2 result as /reverse answers it: the place found, named after the
// first part of its address, and the address itself.
std::string result_body(const Json& address, const std::string& lat, const std::string& lon) {
  std::string display;
  std::string name;
  std::string addresstype = "place";
  // Name and addresstype come from the first string entry in the object's iteration order,
  // skipping the country code and ISO3166 keys. For example,
  // {"town":T,"country":C,"country_code":"cn"} iterated in that order gives name T, addresstype
  // "town" and display "T, C".
  for (const auto& [key, value] : address.items()) {
    if (!value.is_string() || key == "country_code" || key.starts_with("ISO3166")) continue;
    if (name.empty()) {
      name = value.get<std::string>();
      addresstype = key;
    }
    display += (display.empty() ? "" : ", ") + value.get<std::string>();
  }
  Json body = Json::object();
  // Fixed identifiers and ranks; only the coordinates, names and address vary between answers.
  body["place_id"] = 204371942;
  body["licence"] = LICENCE;
  body["osm_type"] = "relation";
  body["osm_id"] = 3180910;
  // The coordinates are echoed as the text received, as strings in the jsonv2 manner.
  body["lat"] = lat;
  body["lon"] = lon;
  body["category"] = "boundary";
  body["type"] = "administrative";
  body["place_rank"] = 19;
  body["importance"] = 0.35;
  body["addresstype"] = addresstype;
  body["name"] = name;
  body["display_name"] = display;
  body["address"] = address;
  // A degenerate box around the single point asked for.
  body["boundingbox"] = Json::array({lat, lat, lon, lon});
  return body.dump();
}

}  // namespace

NominatimReply NominatimReply::place(Json address) {
  NominatimReply r;
  r.address = std::move(address);
  return r;
}

NominatimReply NominatimReply::unable() {
  NominatimReply r;
  // The status stays 200; only the body carries the error.
  r.body = R"({"error":"Unable to geocode"})";
  return r;
}

NominatimReply NominatimReply::failure(int status) {
  NominatimReply r;
  r.status = status;
  // Any status other than 429 gets the server-error message.
  r.body = error_body(status, status == 429 ? "Too Many Requests" : "Internal Server Error");
  return r;
}

NominatimReply NominatimReply::garbled() {
  NominatimReply r;
  // Cut off mid-string, so the body does not parse as JSON while the status is 200.
  r.body = R"({"place_id":204371942,"licence":"Data © Open)";
  return r;
}

NominatimReply NominatimReply::nameless() {
  return place(Json{{"road", "G4京港澳高速"},
                    {"state", "湖南省"},
                    {"ISO3166-2-lvl4", "CN-HN"},
                    {"country", "中国"},
                    {"country_code", "cn"}});
}

// Rvalue-qualified so it chains onto a factory result, as in NominatimReply::unable().held().
NominatimReply NominatimReply::held() && {
  hold = true;
  return std::move(*this);
}

FakeNominatim::FakeNominatim(std::string host)
    : server_(std::make_unique<httplib::Server>()),
      host_(std::move(host)),
      default_(NominatimReply::place(Json{
          {"town", "测试镇"}, {"county", "测试县"}, {"country", "中国"}, {"country_code", "cn"}})) {
  server_->Get("/reverse", [this](const httplib::Request& req, httplib::Response& res) {
    // Recorded before validation, so malformed requests appear in requests() too.
    NominatimRequest r{std::chrono::steady_clock::now(), req.path, {}, std::nullopt, {}};
    for (const auto& [name, value] : req.params) r.query[name] = value;
    if (req.has_header("User-Agent")) r.user_agent = req.get_header_value("User-Agent");
    for (const auto& [name, value] : req.headers) {
      // cpp-httplib adds the connection's addresses as headers of its own.
      if (name.starts_with("REMOTE_") || name.starts_with("LOCAL_")) continue;
      r.headers.emplace_back(name, value);
    }
    const std::string lat_text = req.get_param_value("lat");
    const std::string lon_text = req.get_param_value("lon");
    const auto lat = number(lat_text), lon = number(lon_text);

    std::unique_lock lock(mutex_);
    requests_.push_back(std::move(r));
    // An invalid request is answered at once and is never counted as open.
    if (!lat || !lon) {
      res.status = 400;
      res.set_content(error_body(400, "Parameter 'lat' and 'lon' must be numbers."), JSON_TYPE);
      return;
    }
    // Copied under the lock, so a later set_default or answer_at cannot change a reply already
    // chosen.
    const NominatimReply reply = reply_for(*lat, *lon);
    ++open_;
    // The release count at arrival: only a release_held after this point frees the request.
    const std::uint64_t releases = releases_;
    wake_.notify_all();
    // Decrements open_ and notifies on every exit path, the stop return included. It is declared
    // after the lock, so it runs while the mutex is still held.
    struct Answered {
      FakeNominatim* self;
      ~Answered() {
        --self->open_;
        self->wake_.notify_all();
      }
    } answered{this};
    // The wait gives up the mutex, so other requests and release_held can proceed meanwhile.
    if (reply.hold) wake_.wait(lock, [&] { return stopping_ || releases_ != releases; });
    // On stop, the handler returns without setting status or content.
    if (stopping_) return;
    res.status = reply.status;
    res.set_content(reply.address ? result_body(*reply.address, lat_text, lon_text) : reply.body,
                    JSON_TYPE);
  });
  port_ = start_on_loopback(*server_, thread_, 16, "fake Nominatim service", host_.c_str());
}

FakeNominatim::~FakeNominatim() {
  stop();
}

std::string FakeNominatim::url() const {
  const bool v6 = host_.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

void FakeNominatim::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set before the server stops, so held handlers wake and return instead of blocking its
    // shutdown.
    stopping_ = true;
  }
  wake_.notify_all();
  // After the first join the thread is no longer joinable, so a later call, such as the
  // destructor's, skips this block.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

void FakeNominatim::answer_at(const GeoPoint& point, NominatimReply reply) {
  std::lock_guard lock(mutex_);
  // Entries are only appended; reply_for lets the later of two equally near entries win.
  scripted_.emplace_back(point, std::move(reply));
}

void FakeNominatim::set_default(NominatimReply reply) {
  std::lock_guard lock(mutex_);
  default_ = std::move(reply);
}

void FakeNominatim::release_held() {
  {
    std::lock_guard lock(mutex_);
    // Frees only handlers already waiting; requests that arrive afterwards need another release.
    ++releases_;
  }
  wake_.notify_all();
}

bool FakeNominatim::await_open(std::size_t count) {
  std::unique_lock lock(mutex_);
  // wait_for with a predicate returns the predicate's final value, so a timeout gives false.
  return wake_.wait_for(lock, std::chrono::minutes(1), [&] { return open_ >= count; });
}

std::vector<NominatimRequest> FakeNominatim::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

NominatimReply FakeNominatim::reply_for(double lat, double lon) const {
  const NominatimReply* nearest = &default_;
  double best = 0.001;
  for (const auto& [point, reply] : scripted_) {
    const double off = std::max(std::abs(point.lat - lat), std::abs(point.lon - lon));
    // Using <= makes a later scripted entry at an equal distance take over.
    if (off <= best) {
      best = off;
      nearest = &reply;
    }
  }
  return *nearest;
}

}  // namespace lumbra::test
