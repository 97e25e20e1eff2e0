#include "contract/json.h"

#include <gtest/gtest.h>

namespace lumbra {
namespace {

TEST(ReadJson, RefusesWhatAHandEditedFileMustNotBe) {
  const struct {
    const char* text;
    bool duplicates_refused;
    bool ok;
  } cases[] = {
      {"{\"a\":1} \n\t", true, true},
      {"\xEF\xBB\xBF{\"a\":1}", true, false},  // byte-order mark
      {"{\"a\":1} x", true, false},            // trailing text
      {"{\"a\":1}{}", true, false},
      {"{\"a\":1,\"a\":2}", true, false},
      {"{\"a\":1,\"a\":2}", false, true},
      {"{\"o\":{\"k\":1,\"k\":2}}", true, false},  // nested objects too
      {"[{\"k\":1},{\"k\":2}]", true, true},       // same key in sibling objects is fine
      {"{\"a\":1e999}", true, false},              // too large to hold, not a crash
      {"{\"a\":\"\xFF\"}", true, false},           // ill-formed UTF-8
      {"", true, false},
  };
  for (const auto& c : cases) {
    const auto r = read_json(c.text, c.duplicates_refused);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.text << " -> " << r.error;
    EXPECT_EQ(r.error.empty(), c.ok) << c.text;
  }
  EXPECT_EQ(read_json("{\"k\":1,\"k\":2}", true).error, "duplicate field `k`");
}

TEST(ReadJson, KeepsKeyOrder) {
  const auto r = read_json(R"({"z":1,"a":{"y":2,"b":3}})", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(dump_compact(*r.value), R"({"z":1,"a":{"y":2,"b":3}})");
}

TEST(PrettyTexts, WritesWhatTheGeneralWriterWrites) {
  const std::vector<TextPair> pairs = {{"/a/\"quoted\"\\back", "/b/古镇\n\t\x01\x1f\x7f"},
                                       {"/bad/\xff\xfe", "/ok/🙂"},
                                       {"/z", ""}};
  Json same = Json::object();
  for (const auto& [k, v] : pairs) same[k] = v;
  EXPECT_EQ(dump_pretty_texts(pairs), dump_pretty(same));
  EXPECT_EQ(dump_pretty_texts({}), dump_pretty(Json::object()));
}

}  // namespace
}  // namespace lumbra
