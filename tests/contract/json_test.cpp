/*
 * Tests the strict JSON reader, read_json, with and without refusing duplicate keys, and its
 * key-sorting counterpart. Both must keep to one nesting bound, and their error text must give the
 * line, the column and the reason. Also checks that dump_pretty_texts over string pairs writes
 * exactly what dump_pretty writes for the same object.
 */
#include "contract/json.h"

#include <gtest/gtest.h>

namespace lumbra {
namespace {

TEST(ReadJson, RefusesWhatAHandEditedFileMustNotBe) {
  const struct {
    const char* text;
    // When false, a repeated key is accepted, as in the second "a" case below.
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
    // The result converts to true when it was read; the error is streamed and is expected to be
    // empty exactly on success.
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.text << " -> " << r.error;
    EXPECT_EQ(r.error.empty(), c.ok) << c.text;
  }
  EXPECT_EQ(read_json("{\"k\":1,\"k\":2}", true).error, "duplicate field `k`");
}

TEST(ReadJson, KeepsKeyOrder) {
  const auto r = read_json(R"({"z":1,"a":{"y":2,"b":3}})", true);
  ASSERT_TRUE(r);
  // Keys come out in the order they were read: "z" before "a" at each level.
  EXPECT_EQ(dump_compact(*r.value), R"({"z":1,"a":{"y":2,"b":3}})");
}

// `depth` containers, each the only member of the one around it.
std::string nested(std::size_t depth, std::string_view open, std::string_view close,
                   std::string_view middle = "1") {
  // For example, nested(2, "[", "]") gives "[[1]]"; an empty close leaves every container open.
  std::string text;
  text.reserve(depth * (open.size() + close.size()) + middle.size());
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += middle;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(ReadJson, EveryReaderRefusesNestingPastTheBound) {
  constexpr std::size_t LIMIT = JSON_MAX_DEPTH;
  const struct {
    std::string name;
    std::string text;
    bool ok;
  } cases[] = {
      {"arrays at the bound", nested(LIMIT, "[", "]"), true},
      {"arrays one past", nested(LIMIT + 1, "[", "]"), false},
      {"objects at the bound", nested(LIMIT, "{\"a\":", "}"), true},
      {"objects one past", nested(LIMIT + 1, "{\"a\":", "}"), false},
      {"mixed one past", "[" + nested(LIMIT, "{\"a\":", "}") + "]", false},
      {"200,000 open arrays", std::string(200'000, '['), false},
      {"200,000 closed arrays", nested(200'000, "[", "]"), false},
      {"200,000 open objects", nested(200'000, "{\"a\":", ""), false},
      {"siblings do not add up",
       "[" + nested(LIMIT - 1, "[", "]") + "," + nested(LIMIT - 1, "{\"k\":", "}") + "]", true},
      {"brackets in strings do not count", "[\"" + std::string(200'000, '[') + "\"]", true},
      {"an escaped quote does not end the string", "[\"\\\"" + std::string(200, '{') + "\"]", true},
      {"an escaped backslash does", "[\"\\\\\"," + nested(LIMIT, "[", "]") + "]", false},
  };
  for (const auto& c : cases) {
    // Every case runs through read_json with both duplicate settings and through read_json_sorted,
    // and all three must agree on the outcome.
    for (const bool duplicates_refused : {true, false}) {
      const auto r = read_json(c.text, duplicates_refused);
      EXPECT_EQ(static_cast<bool>(r), c.ok) << c.name << ": " << r.error;
      if (r) {
        // What was read can be copied and printed like any value.
        const Json copy = *r.value;
        EXPECT_EQ(dump_compact(copy), dump_compact(*r.value)) << c.name;
      }
    }
    const auto sorted = read_json_sorted(c.text);
    EXPECT_EQ(static_cast<bool>(sorted), c.ok) << c.name << ": " << sorted.error;
    if (sorted) {
      // The sorted result must also convert to Json and print the same as the value it holds.
      EXPECT_EQ(Json(*sorted.value).dump(), sorted.value->dump()) << c.name;
    }
  }

  // The description says where and why, like the reader's own.
  const std::string too_deep = "parse error at line 1, column 129: nested deeper than 128 levels";
  // Of 200,000 open brackets, the 129th is the first past the bound, so the error points to column
  // 129.
  EXPECT_EQ(read_json(std::string(200'000, '['), true).error, too_deep);
  EXPECT_EQ(read_json_sorted(std::string(200'000, '[')).error, too_deep);
  EXPECT_EQ(read_json("{\n  \"a\":\n" + nested(LIMIT, "[", "]") + "}", false).error,
            "parse error at line 3, column 128: nested deeper than 128 levels");
}

TEST(PrettyTexts, WritesWhatTheGeneralWriterWrites) {
  const std::vector<TextPair> pairs = {{"/a/\"quoted\"\\back", "/b/古镇\n\t\x01\x1f\x7f"},
                                       {"/bad/\xff\xfe", "/ok/🙂"},
                                       {"/z", ""}};
  Json same = Json::object();
  for (const auto& [k, v] : pairs) same[k] = v;
  // The pairs cover quotes, a backslash, control bytes, DEL, ill-formed bytes, an emoji and an
  // empty value; an empty list must print like an empty object.
  EXPECT_EQ(dump_pretty_texts(pairs), dump_pretty(same));
  EXPECT_EQ(dump_pretty_texts({}), dump_pretty(Json::object()));
}

}  // namespace
}  // namespace lumbra
