/*
 * Checks that base64_encode writes the standard alphabet with "=" padding and no line breaks, and
 * that base64_decode gives back the same bytes. Decoding returns an empty optional for any text
 * outside that exact form.
 */
#include "contract/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace lumbra {
namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(Base64, EncodesAndDecodesTheStandardForm) {
  const struct {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\x00\x3E", 4), "+/8APg=="},  // the last two letters of the alphabet
      {std::string(1000, '\xA5'), nullptr},              // long: no line breaks
  };
  for (const auto& c : cases) {
    // Each case is encoded, compared with the expected text when one is given, checked for CR and
    // LF, and decoded back to the original bytes.
    const std::string text = base64_encode(c.bytes);
    if (c.text) {
      EXPECT_EQ(text, c.text);
    }
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    const auto back = base64_decode(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(as_text(*back), c.bytes);
  }
}

TEST(Base64, RefusesAnythingButThatForm) {
  // The refused texts cover missing or extra padding, padding in the middle, nonzero leftover
  // bits, whitespace, the URL-safe letters and non-ASCII bytes.
  for (const char* text : {"Zg", "Zg=", "Zh==", "Zm9=", "Zm9v\n", " Zm9v", "Zm9v Zm9v",
                           "Zm9v====", "Zm=v", "Zg==Zm9v", "Zm9-", "Zm9_", "Zm9\xC3\xA9"}) {
    EXPECT_FALSE(base64_decode(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace lumbra
