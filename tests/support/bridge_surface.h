#pragma once
// lumbra-bridge started with private folders inside `home`, and a client that
// calls its commands the way the page does.

#include "contract/json.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace lumbra::test {

struct BridgeSurface {
  explicit BridgeSurface(const TempDir& home,
                         std::map<std::string, std::optional<std::string>> env = {})
      : bridge(private_homes(home, std::move(env))), client("127.0.0.1", bridge.port) {
    client.set_read_timeout(120, 0);
  }

  // The whole answer: {"ok": true, "value": …} or {"ok": false, "error": …}.
  Json call(const std::string& cmd, const Json& args = Json::object()) {
    auto res = client.Post("/invoke", {{"X-Lumbra-Token", bridge.token}},
                           dump_compact(Json{{"cmd", cmd}, {"args", args}}), "application/json");
    EXPECT_TRUE(res && res->status == 200);
    return res ? Json::parse(res->body) : Json();
  }

  Bridge bridge;
  httplib::Client client;
};

}  // namespace lumbra::test
