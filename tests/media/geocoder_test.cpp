/*
 * Tests reverse geocoding against a local fake server. place_from_answer picks a place name out of
 * an answer's address. Geocoder::place_for rounds a point to three decimals and serves it from
 * memory or an on-disk cache; otherwise it sends one request at a time, each a second after the
 * last. Concurrent lookups of one rounded point share a single request, failures are remembered in
 * memory only, and successes go to a per-service JSON cache file with private permissions. The
 * tests count the fake's recorded requests and inspect the cache file to tell which path each
 * lookup took.
 */
#include "media/geocoder.h"

#include "platform/cancel.h"
#include "platform/fs.h"
#include "tests/support/barriers.h"
#include "tests/support/fake_nominatim.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace lumbra {
namespace {

namespace fs = std::filesystem;
using test::FakeNominatim;
using test::NominatimReply;
using test::TempDir;
using namespace std::chrono_literals;

constexpr const char* USER_AGENT = "Lumbra/9.8.7";
const GeoPoint NANSHAN{22.543219, 113.934567};
const GeoPoint SHANGLI{30.213456, 103.101234};
const Json NANSHAN_ADDRESS = {{"road", "深南大道"},  {"suburb", "南山区"},   {"city", "深圳市"},
                              {"state", "广东省"},   {"postcode", "518000"}, {"country", "中国"},
                              {"country_code", "cn"}};

// Builds a geocoder for cache_file and sets its service after construction. A test later calls
// set_service again to change the address on a live object.
std::unique_ptr<Geocoder> geocoder_for(const std::string& service, const fs::path& cache_file) {
  auto geocoder = std::make_unique<Geocoder>(GeocoderConfig{USER_AGENT, cache_file});
  geocoder->set_service(service);
  return geocoder;
}

// Counts the recorded requests for one rounded latitude text. at() throws if a request carries no
// lat parameter.
std::size_t asked_about(const FakeNominatim& fake, const std::string& lat) {
  std::size_t count = 0;
  for (const auto& request : fake.requests()) count += request.query.at("lat") == lat;
  return count;
}

// lstat reads a link's own mode rather than its target's. A failed call leaves the zeroed struct,
// so the result is 0. Only the permission bits are kept, so 0100600 becomes 0600.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A cache file as the program writes it, oldest entry first.
std::string cache_bytes(
    const std::string& service,
    const std::vector<std::tuple<std::string, std::string, std::string>>& rows) {
  // Each row becomes a {service, lat, lon, place} object in a top-level places array, kept in the
  // order given.
  Json places = Json::array();
  for (const auto& [lat, lon, place] : rows)
    places.push_back(Json{{"service", service}, {"lat", lat}, {"lon", lon}, {"place", place}});
  return Json{{"places", places}}.dump();
}

std::size_t cached_entries(const fs::path& file) {
  const auto bytes = platform::read_file(file).bytes;
  // A missing or unreadable file counts as 0 entries. A file that is not valid JSON makes parse
  // throw, which fails the test.
  if (!bytes) return 0;
  return Json::parse(*bytes).at("places").size();
}

TEST(PlaceFromAnswer, TheMostSpecificMeaningfulNameOfTheAddress) {
  // Finer names win over coarser ones: a village beats its town, and a town or suburb beats a
  // county or city. When country_code is cn, a county ranks above its city; elsewhere a city ranks
  // above its county. Road, state and country never count. Whitespace is collapsed, and names that
  // are numbers or digits only are skipped.
  struct Case {
    const char* label;
    Json address;
    const char* place;  // or the reason
  } cases[] = {
      {"Chinese city district", NANSHAN_ADDRESS, "南山区"},
      {"Chinese village",
       {{"village", "上里村"},
        {"town", "上里镇"},
        {"county", "雨城区"},
        {"city", "雅安市"},
        {"state", "四川省"},
        {"country_code", "cn"}},
       "上里村"},
      {"Chinese town", {{"town", "上里镇"}, {"county", "雨城区"}, {"city", "雅安市"}}, "上里镇"},
      // A Chinese city holds its counties: the county is the finer name.
      {"Chinese county and city",
       {{"county", "雨城区"}, {"city", "雅安市"}, {"state", "四川省"}, {"country_code", "cn"}},
       "雨城区"},
      {"Western village in a town",
       {{"road", "Pilkington Avenue"},
        {"village", "Wylde Green"},
        {"town", "Sutton Coldfield"},
        {"city", "City of Birmingham"},
        {"county", "West Midlands"},
        {"country_code", "gb"}},
       "Wylde Green"},
      {"Western town",
       {{"town", "Hallstatt"}, {"county", "Bezirk Gmunden"}, {"country_code", "at"}},
       "Hallstatt"},
      {"Western suburb",
       {{"suburb", "Saragozza-Porto"}, {"city", "Bologna"}, {"county", "BO"}},
       "Saragozza-Porto"},
      // Elsewhere a county holds its cities.
      {"Western city and county",
       {{"city", "Springfield"}, {"county", "Sangamon County"}, {"country_code", "us"}},
       "Springfield"},
      {"county only",
       {{"county", "Bezirk Gmunden"}, {"state", "Oberösterreich"}},
       "Bezirk Gmunden"},
      {"cleaned like a folder name", {{"town", "  Sutton   Coldfield "}}, "Sutton Coldfield"},
      {"names that say nothing are passed over",
       {{"village", "3"}, {"suburb", 7}, {"town", "Hallstatt"}},
       "Hallstatt"},
      {"roads, states and countries name no place",
       {{"road", "G4京港澳高速"}, {"state", "湖南省"}, {"country", "中国"}},
       "这个位置没有地名"},
      {"empty address", Json::object(), "这个位置没有地名"},
  };
  for (const auto& c : cases) {
    // Wraps each address in a minimal answer. The check compares either the value on success or
    // the reason on failure with the one expected text.
    const auto place = place_from_answer(Json{{"place_id", 1}, {"address", c.address}});
    EXPECT_EQ(place ? place.value() : place.error(), c.place) << c.label;
  }

  const struct {
    const char* answer;
    const char* reason;
  } odd[] = {
      {R"({"error":"Unable to geocode"})", "这个位置没有地名"},
      {R"({"error":{"code":400,"message":"Parameter 'lat' must be a number."}})",
       "反查服务答复出错：Parameter 'lat' must be a number."},
      {R"({"place_id":1,"display_name":"南山区"})", "这个位置没有地名"},
      {R"({"address":"南山区"})", "这个位置没有地名"},
      {R"([{"address":{"suburb":"南山区"}}])", "反查服务的答复看不懂"},
  };
  for (const auto& c : odd) {
    // Covers answers of an unexpected shape. An error string means no place, and an error object
    // passes its message on. An answer without an address object means no place, and a top-level
    // array is unreadable.
    const auto place = place_from_answer(Json::parse(c.answer));
    ASSERT_FALSE(place) << c.answer;
    EXPECT_EQ(place.error(), c.reason) << c.answer;
  }
}

TEST(Geocoder, SendsOnlyTheRoundedPointAndItsNameThenRemembersIt) {
  FakeNominatim fake;
  fake.answer_at(NANSHAN, NominatimReply::place(NANSHAN_ADDRESS));
  TempDir dir;
  // The service URL ends in a slash, yet the request path is plain /reverse.
  auto geocoder = geocoder_for(fake.url() + "/", dir.path() / "geocode.json");

  const auto place = geocoder->place_for(NANSHAN);
  ASSERT_TRUE(place) << place.error();
  EXPECT_EQ(place.value(), "南山区");
  // Longitude −0.000123 rounds to "0.000", not "-0.000". The fake has no answer set for this
  // point, so its default place 测试镇 comes back.
  const auto far_south = geocoder->place_for({-33.856784, -0.000123});
  ASSERT_TRUE(far_south) << far_south.error();
  EXPECT_EQ(far_south.value(), "测试镇");

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/reverse");
  // 22.543219 rounds to 22.543 and 113.934567 to 113.935. Only these three-decimal texts and the
  // fixed options appear in the query.
  const std::map<std::string, std::string> expected = {
      {"lat", "22.543"}, {"lon", "113.935"},           {"format", "jsonv2"},
      {"zoom", "13"},    {"accept-language", "zh-CN"}, {"addressdetails", "1"}};
  EXPECT_EQ(requests[0].query, expected);
  EXPECT_EQ(requests[1].query.at("lat"), "-33.857");
  EXPECT_EQ(requests[1].query.at("lon"), "0.000");
  // No header beyond Host, User-Agent and Accept may be sent.
  for (const auto& request : requests) {
    EXPECT_EQ(request.user_agent, USER_AGENT);
    for (const auto& [name, value] : request.headers)
      EXPECT_TRUE(name == "Host" || name == "User-Agent" || name == "Accept")
          << name << ": " << value;
  }

  // Within the same 100 m: known, not asked.
  const auto again = geocoder->place_for({22.5431, 113.9349});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again.value(), "南山区");
  EXPECT_EQ(fake.requests().size(), 2u);
}

// A shoot's files arrive together from several analysis threads: the first
// asks, the others wait for its answer.
TEST(Geocoder, ConcurrentLookupsOfOnePointSendOneRequest) {
  FakeNominatim fake;
  // The default reply is held open until release_held, so every NANSHAN lookup stays pending on
  // the first request.
  fake.set_default(NominatimReply::place(NANSHAN_ADDRESS).held());
  fake.answer_at(SHANGLI, NominatimReply::place({{"town", "上里镇"}}));
  TempDir dir;
  auto geocoder = geocoder_for(fake.url(), dir.path() / "geocode.json");

  std::vector<std::future<Expected<std::string>>> lookups;
  // Offsets of at most 11 × 0.00001 keep every latitude at 22.543 once rounded, so all twelve
  // lookups are for one point.
  for (int i = 0; i < 12; ++i)
    lookups.push_back(std::async(std::launch::async, [&, i] {
      return geocoder->place_for({NANSHAN.lat + i * 0.00001, NANSHAN.lon});
    }));
  // Waits until the fake holds one open request, the one sent by the first lookup.
  ASSERT_TRUE(fake.await_open(1));
  // Another place is asked a second after the first: by then every lookup of
  // the shoot has long been waiting, and any that asks on its own would have.
  const auto other = geocoder->place_for(SHANGLI);
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(other.value(), "上里镇");
  fake.release_held();
  for (auto& lookup : lookups) {
    ASSERT_EQ(lookup.wait_for(1min), std::future_status::ready);
    const auto place = lookup.get();
    ASSERT_TRUE(place) << place.error();
    EXPECT_EQ(place.value(), "南山区");
  }
  // There is exactly one request for the shared point, plus the one for SHANGLI.
  EXPECT_EQ(asked_about(fake, "22.543"), 1u);
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST(Geocoder, RequestsStartASecondApart) {
  FakeNominatim fake;
  TempDir dir;
  auto geocoder = geocoder_for(fake.url(), dir.path() / "geocode.json");
  std::vector<std::future<Expected<std::string>>> lookups;
  for (int i = 0; i < 3; ++i)
    lookups.push_back(std::async(std::launch::async, [&, i] {
      return geocoder->place_for({30.0 + i, 103.0});
    }));
  // Three points a degree apart need three requests. Each must arrive at least a second after the
  // previous one, whichever thread sends it.
  for (auto& lookup : lookups) ASSERT_TRUE(lookup.get());
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 1; i < requests.size(); ++i)
    EXPECT_GE(requests[i].arrived - requests[i - 1].arrived, 1s) << "request " << i;
}

TEST(Geocoder, PlacesSurviveARestartInAPrivateFile) {
  FakeNominatim fake;
  fake.answer_at(NANSHAN, NominatimReply::place(NANSHAN_ADDRESS));
  fake.answer_at(SHANGLI, NominatimReply::place({{"town", "上里镇"}}));
  TempDir dir;
  // The cache folders do not exist yet; the geocoder creates both levels.
  const fs::path file = dir.path() / "cache/lumbra/geocode.json";
  {
    auto first = geocoder_for(fake.url(), file);
    ASSERT_TRUE(first->place_for(NANSHAN));
    ASSERT_TRUE(first->place_for(SHANGLI));
  }
  ASSERT_EQ(fake.requests().size(), 2u);
  // The file is readable and writable by its owner only, and its folder is 0700.
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);

  auto second = geocoder_for(fake.url(), file);
  EXPECT_EQ(second->place_for(NANSHAN).value(), "南山区");
  EXPECT_EQ(second->place_for(SHANGLI).value(), "上里镇");
  EXPECT_EQ(fake.requests().size(), 2u) << "a second run sends nothing";

  // Places are kept per service: another one is asked afresh.
  FakeNominatim other;
  auto third = geocoder_for(other.url(), file);
  // The same file read under another service URL yields no entry, so this lookup asks the new fake
  // and gets its default place.
  EXPECT_EQ(third->place_for(NANSHAN).value(), "测试镇");
  EXPECT_EQ(other.requests().size(), 1u);
}

TEST(Geocoder, TheCacheKeepsTheNewestPlacesUpToItsBound) {
  FakeNominatim fake;
  TempDir dir;
  const fs::path file = dir.path() / "geocode.json";
  // One more than the bound, the oldest first: 0.000,0.001 … 0.000,10.000.
  std::vector<std::tuple<std::string, std::string, std::string>> rows;
  // Row i holds longitude i / 1000 with place 旧地i. Row 1 (0.001) is the oldest, and it is the row
  // dropped when the file is read, because the file holds one row past the bound.
  for (std::size_t i = 1; i <= GEOCODER_CACHE_ENTRIES + 1; ++i)
    rows.emplace_back("0.000", fmt::format("{:.3f}", i / 1000.0), fmt::format("旧地{}", i));
  TempDir::write(file.string(), cache_bytes(fake.url(), rows));

  auto geocoder = geocoder_for(fake.url(), file);
  // Both the newest row and the second-oldest row are served without any request.
  EXPECT_EQ(geocoder->place_for({0, 10.001}).value(), "旧地10001");
  EXPECT_EQ(geocoder->place_for({0, 0.002}).value(), "旧地2");
  EXPECT_TRUE(fake.requests().empty());
  // The oldest was dropped on reading: asked again, and its place drops the next oldest.
  EXPECT_EQ(geocoder->place_for({0, 0.001}).value(), "测试镇");
  EXPECT_EQ(fake.requests().size(), 1u);
  // Storing 0.001 keeps the file at the bound by dropping row 2, now the oldest. Serving 0.002
  // from the cache did not make that row newer.
  EXPECT_EQ(cached_entries(file), GEOCODER_CACHE_ENTRIES);
  // The repeated 0.001 lookup comes from memory. The count only reaches 2 when the fresh geocoder
  // below asks again for 0.002.
  EXPECT_EQ(geocoder->place_for({0, 0.001}).value(), "测试镇");
  EXPECT_EQ(geocoder_for(fake.url(), file)->place_for({0, 0.002}).value(), "测试镇");
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST(Geocoder, ADamagedCacheFileIsIgnoredAndReplaced) {
  FakeNominatim fake;
  // good holds one entry for NANSHAN's rounded point under this fake's URL.
  const std::string good = cache_bytes(fake.url(), {{"22.543", "113.935", "南山区"}});
  // good.substr(11) skips the 11 characters {"places":[ so the bad entries are spliced in ahead of
  // the good one. Only in that case does the good entry survive. Any other damage discards the
  // whole file, even a single entry whose place is only a number.
  const struct {
    const char* label;
    std::string bytes;
    bool keeps_good_entry;
  } cases[] = {
      {"empty", "", false},
      {"cut short", good.substr(0, good.size() / 2), false},
      {"not an object", "[1,2]", false},
      {"places not a list", R"({"places":{"a":1}})", false},
      {"invalid UTF-8", "{\"places\":[\"\xFF\"]}", false},
      {"entries of the wrong shape beside a good one",
       R"({"places":[5,{"service":1},{"lat":"1","lon":"2","place":"x"},)" + good.substr(11), true},
      {"a place that names nothing",
       cache_bytes(fake.url(), {{"22.543", "113.935", " 1 "}, {"30.213", "103.101", "上里镇"}}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path file = dir.path() / "geocode.json";
    TempDir::write(file.string(), c.bytes);
    // One fake serves every case, so requests are counted from the total before each case.
    const std::size_t before = fake.requests().size();
    auto geocoder = geocoder_for(fake.url(), file);
    const auto place = geocoder->place_for(NANSHAN);
    ASSERT_TRUE(place) << place.error();
    EXPECT_EQ(place.value(), c.keeps_good_entry ? "南山区" : "测试镇");
    EXPECT_EQ(fake.requests().size(), before + (c.keeps_good_entry ? 0 : 1));
    if (!c.keeps_good_entry) {
      // After a miss, the damaged file is replaced whole by one holding at least the new place.
      EXPECT_GE(cached_entries(file), 1u) << "rewritten whole";
    }
  }
}

// The cache folder is the user's, but the file is never written through a
// link found at its name, nor does a pipe there stop the lookups.
TEST(Geocoder, NoLinkOrPipeAtTheCacheFileIsFollowed) {
  FakeNominatim fake;
  TempDir dir;
  const fs::path victim = dir.file("victim.txt", "keep me");
  const fs::path link = dir.path() / "linked.json";
  // The cache path is a symbolic link to another file that must stay untouched.
  fs::create_symlink(victim, link);
  ASSERT_TRUE(geocoder_for(fake.url(), link)->place_for(NANSHAN));
  EXPECT_EQ(platform::read_file(victim).bytes, "keep me");
  // The link itself is replaced by a regular file holding the one new entry.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(cached_entries(link), 1u);

  const fs::path pipe = dir.path() / "pipe.json";
  // A FIFO at the cache path must block neither the read nor the write. Afterwards a regular file
  // with one entry stands in its place.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const auto place = geocoder_for(fake.url(), pipe)->place_for(SHANGLI);
  ASSERT_TRUE(place) << place.error();
  EXPECT_EQ(cached_entries(pipe), 1u) << "the pipe is replaced by the file";
}

// Each failure is the file's note, is kept off the disk, and is not asked
// again for every file of the same place.
TEST(Geocoder, FailuresAreReasonsRememberedInMemoryOnly) {
  const struct {
    const char* label;
    NominatimReply reply;
    const char* reason;
  } cases[] = {
      {"server error", NominatimReply::failure(500), "反查服务答复出错（HTTP 500）"},
      {"not JSON", NominatimReply::garbled(), "反查服务的答复看不懂"},
      {"nothing near", NominatimReply::unable(), "这个位置没有地名"},
      {"no name in the address", NominatimReply::nameless(), "这个位置没有地名"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeNominatim fake;
    // Every request gets this failing reply. Three lookups of one point must produce one request,
    // the same reason each time, and no cache file.
    fake.set_default(c.reply);
    TempDir dir;
    const fs::path file = dir.path() / "geocode.json";
    auto geocoder = geocoder_for(fake.url(), file);
    for (int file_of_the_shoot = 0; file_of_the_shoot < 3; ++file_of_the_shoot) {
      const auto place = geocoder->place_for(NANSHAN);
      ASSERT_FALSE(place);
      EXPECT_EQ(place.error(), c.reason);
    }
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_FALSE(fs::exists(file));
  }
}

TEST(Geocoder, AServiceThatCannotBeReachedIsNotAskedPerFile) {
  // Nothing listens: every point gets the first point's reason.
  TempDir dir;
  // closed_port gives a port that nothing listens on, so the first lookup fails to connect.
  auto offline = geocoder_for(fmt::format("http://127.0.0.1:{}", test::closed_port()),
                              dir.path() / "geocode.json");
  const auto first = offline->place_for(NANSHAN);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("连不上反查服务（")) << first.error();
  // Twenty other points all return the identical reason, so the failure is remembered for the
  // service, not just for the one point.
  for (double lat = 1; lat <= 20; ++lat)
    EXPECT_EQ(offline->place_for({lat, 1}).error(), first.error());
  EXPECT_FALSE(fs::exists(dir.path() / "geocode.json"));

  // A service that says it is overloaded or down is left alone as well.
  for (const int status : {429, 503}) {
    FakeNominatim fake;
    fake.set_default(NominatimReply::failure(status));
    // The cache path is empty here. After a 429 or 503 reply every later point gets the same
    // reason, and only one request is recorded.
    auto busy = geocoder_for(fake.url(), "");
    const std::string reason = fmt::format("反查服务答复出错（HTTP {}）", status);
    EXPECT_EQ(busy->place_for(NANSHAN).error(), reason);
    EXPECT_EQ(busy->place_for(SHANGLI).error(), reason);
    EXPECT_EQ(busy->place_for({1, 1}).error(), reason);
    EXPECT_EQ(fake.requests().size(), 1u) << status;
  }
}

TEST(Geocoder, PlainHttpToAnotherMachineIsRefusedBeforeAnyConnection) {
  // Proxy settings are cleared so that any request that did go out would reach the fake directly.
  test::NoProxies direct;
  // 0.0.0.0 is no address of this machine by the rule, yet Linux delivers a
  // connection to it here: a request that went out all the same would reach the fake.
  FakeNominatim fake;
  const std::string elsewhere = fmt::format("http://0.0.0.0:{}", fake.port());
  auto geocoder = geocoder_for(elsewhere, "");
  // Plain http to a host that is not loopback is refused before connecting. The reason names the
  // address given.
  const auto place = geocoder->place_for(NANSHAN);
  ASSERT_FALSE(place);
  EXPECT_TRUE(place.error().starts_with("反查服务地址（" + elsewhere + "）不是 https"))
      << place.error();
  EXPECT_TRUE(fake.requests().empty());
  // The address is a setting: the next run may give a usable one.
  geocoder->set_service(fake.url());
  EXPECT_TRUE(geocoder->place_for(NANSHAN));
}

TEST(Geocoder, AStopEndsAWaitOrARequestAtOnce) {
  FakeNominatim fake;
  fake.answer_at(NANSHAN, NominatimReply::place(NANSHAN_ADDRESS).held());
  TempDir dir;
  auto geocoder = geocoder_for(fake.url(), dir.path() / "geocode.json");
  // The flag is copied into a new thread, which looks up NANSHAN inside a CancelScope of that flag
  // and returns the future.
  const auto stopped_lookup = [&](std::shared_ptr<platform::CancelFlag> flag) {
    return std::async(std::launch::async, [&, flag] {
      platform::CancelScope scope(flag);
      return geocoder->place_for(NANSHAN);
    });
  };

  const auto asker_flag = std::make_shared<platform::CancelFlag>();
  auto asker = stopped_lookup(asker_flag);
  // The asker's request is now held open by the fake.
  ASSERT_TRUE(fake.await_open(1));
  const auto waiter_flag = std::make_shared<platform::CancelFlag>();
  auto waiter = stopped_lookup(waiter_flag);
  // A second later (another point's turn), the waiter is surely waiting.
  ASSERT_TRUE(geocoder->place_for(SHANGLI));

  // Raising the waiter's flag ends only its wait, which returns the cancellation text. The asker's
  // request stays open and is not sent twice.
  waiter_flag->raise();
  ASSERT_EQ(waiter.wait_for(1min), std::future_status::ready);
  EXPECT_EQ(waiter.get().error(), platform::CANCELLED_TEXT);
  EXPECT_EQ(asked_about(fake, "22.543"), 1u);

  // Raising the asker's flag ends the held request itself, and the connection to the fake closes
  // soon after.
  asker_flag->raise();
  ASSERT_EQ(asker.wait_for(1min), std::future_status::ready);
  EXPECT_EQ(asker.get().error(), platform::CANCELLED_TEXT);
  EXPECT_TRUE(test::eventually([&] { return test::connections_to(fake.port()) == 0; }));

  // A stopped lookup taught nothing: the next one asks.
  fake.answer_at(NANSHAN, NominatimReply::place(NANSHAN_ADDRESS));
  // The fake now answers at once, and this becomes the second request for 22.543.
  EXPECT_EQ(geocoder->place_for(NANSHAN).value(), "南山区");
  EXPECT_EQ(asked_about(fake, "22.543"), 2u);

  // Stopped before it starts: nothing is sent.
  const auto early = std::make_shared<platform::CancelFlag>();
  early->raise();
  platform::CancelScope scope(early);
  // With the flag raised before the call, the cancellation text comes back without any request.
  // The total stays at two NANSHAN requests and one SHANGLI request.
  EXPECT_EQ(geocoder->place_for({1, 1}).error(), platform::CANCELLED_TEXT);
  EXPECT_EQ(fake.requests().size(), 3u);
}

}  // namespace
}  // namespace lumbra
