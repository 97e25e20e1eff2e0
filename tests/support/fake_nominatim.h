#pragma once
// A stand-in Nominatim-compatible reverse geocoder on this machine for tests,
// written from the public /reverse API: a jsonv2 answer per point or a default,
// the service's failures, replies held back until released, and a record of
// every request with its arrival time, its query and its User-Agent.

#include "contract/geo.h"
#include "contract/json.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace lumbra::test {

struct NominatimReply {
  int status = 200;
  // A place: the answer is a whole jsonv2 result built around this address
  // (its lat and lon those asked for). Without one, `body` goes as it is.
  std::optional<Json> address;
  std::string body;
  // Kept back until the next release_held() after its request arrived (or
  // until the service stops).
  bool hold = false;

  // address e.g. {{"suburb", "南山区"}, {"city", "深圳市"}, {"country_code", "cn"}}
  static NominatimReply place(Json address);
  // What the service answers where nothing is near: {"error":"Unable to geocode"}.
  static NominatimReply unable();
  // An error status with the service's error object.
  static NominatimReply failure(int status);
  // A success whose body is not JSON.
  static NominatimReply garbled();
  // A result whose address holds nothing that names a place.
  static NominatimReply nameless();
  NominatimReply held() &&;
};

struct NominatimRequest {
  std::chrono::steady_clock::time_point arrived;
  std::string path;
  std::map<std::string, std::string> query;  // the parameters as received
  std::optional<std::string> user_agent;
  // Every header the client sent (names as written).
  std::vector<std::pair<std::string, std::string>> headers;
};

class FakeNominatim {
 public:
  // Listens on `host`, an address of this machine ("127.0.0.2", "::1", ...).
  explicit FakeNominatim(std::string host = "127.0.0.1");
  ~FakeNominatim();
  FakeNominatim(const FakeNominatim&) = delete;
  FakeNominatim& operator=(const FakeNominatim&) = delete;

  // "http://HOST:PORT", the service address the client is given.
  std::string url() const;
  int port() const { return port_; }
  void stop();

  // The reply for requests within about 100 m of `point` (0.001°), every time;
  // the nearest scripted point answers.
  void answer_at(const GeoPoint& point, NominatimReply reply);
  // The reply for every other point (at first: a place named "测试镇").
  void set_default(NominatimReply reply);

  // Lets the replies held for the requests received so far go.
  void release_held();
  // Blocks until at least `count` requests are open (received, not answered);
  // false when that has not happened in a minute.
  bool await_open(std::size_t count);

  std::vector<NominatimRequest> requests() const;

 private:
  NominatimReply reply_for(double lat, double lon) const;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string host_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<std::pair<GeoPoint, NominatimReply>> scripted_;
  NominatimReply default_;
  std::vector<NominatimRequest> requests_;
  std::size_t open_ = 0;
  std::uint64_t releases_ = 0;
};

}  // namespace lumbra::test
