/*
 * Checks the UTF-8 and Unicode helpers that the naming and path code builds on: decoding one
 * scalar at a byte offset, counting scalars, encoding, White_Space and number properties,
 * root-locale full case mapping, grapheme-safe prefixes and white-space trimming. Ill-formed bytes
 * are never lost. Decoding yields U+FFFD with a length of at least one, so byte loops always
 * advance. Case mapping, grapheme cutting and trimming copy those bytes through unchanged.
 */
#include "contract/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace lumbra::unicode {
namespace {

TEST(Unicode, DecodesWellFormedScalars) {
  const std::string text = "aé€😀";
  const char32_t expected[] = {U'a', U'é', U'€', U'😀'};
  const std::size_t lengths[] = {1, 2, 3, 4};
  std::size_t pos = 0;
  // Stepping pos by each reported length must land exactly on text.size().
  for (int i = 0; i < 4; ++i) {
    const Scalar s = decode_at(text, pos);
    EXPECT_EQ(s.value, expected[i]);
    EXPECT_EQ(s.length, lengths[i]);
    pos += s.length;
  }
  EXPECT_EQ(pos, text.size());
  EXPECT_EQ(scalar_count(text), 4u);
}

// The counts follow replacement by maximal subparts. A truncated but valid prefix counts as one
// scalar, while an encoded surrogate, an overlong form or a value above U+10FFFF counts as one
// scalar per byte.
TEST(Unicode, IllFormedBytesBecomeReplacementScalars) {
  struct Case {
    std::string bytes;
    std::size_t scalars;
  };
  const Case cases[] = {
      {"\xFF", 1},
      {"\xC3", 1},      // truncated two-byte sequence at the end
      {"\xE2\x82", 1},  // truncated three-byte sequence
      {"\xE2\x82"
       "a",
       2},                      // truncation followed by ASCII keeps the ASCII
      {"\xED\xA0\x80", 3},      // encoded surrogate
      {"\xC0\xAF", 2},          // overlong slash
      {"\xF4\x90\x80\x80", 4},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(scalar_count(c.bytes), c.scalars);
    for (std::size_t pos = 0; pos < c.bytes.size();) {
      const Scalar s = decode_at(c.bytes, pos);
      // A zero length would leave pos where it is and loop forever.
      ASSERT_GE(s.length, 1u);
      // Only positions that start with a non-ASCII byte must decode as U+FFFD; the ASCII "a" after
      // a truncation must decode as itself.
      if (static_cast<unsigned char>(c.bytes[pos]) >= 0x80) {
        EXPECT_EQ(s.value, 0xFFFDu);
      }
      pos += s.length;
    }
  }
}

// Anything that is not a Unicode scalar value, whether a surrogate or a value past U+10FFFF, is
// written as U+FFFD instead of being rejected.
TEST(Unicode, AppendEncodesAndReplacesNonScalars) {
  std::string out;
  append_utf8(out, U'a');
  append_utf8(out, U'古');
  append_utf8(out, U'😀');
  append_utf8(out, 0xD800);    // a surrogate is not a scalar value
  append_utf8(out, 0x110000);  // beyond Unicode
  EXPECT_EQ(out, "a古😀\uFFFD\uFFFD");
}

TEST(Unicode, Properties) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  // Zero-width space and BOM look blank but are not White_Space.
  for (char32_t c : {U'\u200B', U'\uFEFF', U'a', U'_', U'\u3001'})
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);

  // is_number covers every numeric category, including decimal digits in any script, superscripts,
  // full-width digits, Roman numerals, fractions, circled digits and 〇. CJK numerals such as 五 are
  // letters (Lo) and are excluded, which keeps place names like 九江 whole.
  for (char32_t c : {U'0', U'9', U'²', U'５', U'Ⅻ', U'½', U'٣', U'〇', U'①'})
    EXPECT_TRUE(is_number(c)) << std::hex << static_cast<unsigned>(c);
  // CJK numeral ideographs have a numeric value but are letters (Lo).
  for (char32_t c : {U'a', U'-', U'.', U'古', U' ', U'五', U'三', U'百', U'万', U'十'})
    EXPECT_FALSE(is_number(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Unicode, FullCaseMappingInRootLocale) {
  EXPECT_EQ(to_upper("straße"), "STRASSE");  // one scalar becomes two
  EXPECT_EQ(to_upper("lpt²"), "LPT²");
  EXPECT_EQ(to_lower("BACKUP"), "backup");
  EXPECT_EQ(to_lower("Macintosh HD"), "macintosh hd");
  EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδος");  // final sigma by context
  EXPECT_EQ(to_lower("I"), "i");        // root locale: no dotless i
  EXPECT_EQ(to_lower("İ"), "i\u0307");
  EXPECT_EQ(to_lower("ＡＢＣ"), "ａｂｃ");
  EXPECT_EQ(to_upper("上里古镇"), "上里古镇");
}

TEST(Unicode, CaseMappingPassesIllFormedBytesThrough) {
  EXPECT_EQ(to_lower("A\xFF"
                     "B"),
            "a\xFF"
            "b");
  EXPECT_EQ(to_upper("a\xE2\x82"), "A\xE2\x82");
  // Built with an explicit length so the embedded NUL is part of the string; it must survive the
  // mapping.
  EXPECT_EQ(to_lower(std::string("A\0B", 3)), std::string("a\0b", 3));
}

// count is in extended grapheme clusters, so ZWJ emoji sequences, flag pairs, CRLF and conjoining
// Hangul jamo each come out whole.
TEST(Unicode, FirstGraphemesNeverSplitsACluster) {
  struct Case {
    std::string text;
    std::size_t count;
    std::string expected;
  };
  const std::string family = "👨\u200D👩\u200D👧";
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"e\u0301e\u0301e\u0301", 2, "e\u0301e\u0301"},
      {family + family + "x", 1, family},
      {"🇨🇳🇯🇵", 1, "🇨🇳"},
      {"\r\nab", 1, "\r\n"},
      {"\u1100\u1161\u11A8가", 1, "\u1100\u1161\u11A8"},  // conjoining jamo form one syllable
      {"古镇石桥", 3, "古镇石"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(first_graphemes(c.text, c.count), c.expected);
  }
}

TEST(Unicode, FirstGraphemesSurvivesIllFormedBytes) {
  // Each stray byte counts as its own cluster, while a truncated sequence is one cluster: "a" plus
  // the two-byte fragment makes up two.
  EXPECT_EQ(first_graphemes("\xFF\xFE"
                            "abc",
                            2),
            "\xFF\xFE");
  EXPECT_EQ(first_graphemes("a\xE2\x82"
                            "bc",
                            2),
            "a\xE2\x82");
}

// Unlike soft_trim, this trims line breaks too. Zero-width space is not White_Space and stays, and
// ill-formed bytes inside the text are kept.
TEST(Unicode, TrimWhiteSpace) {
  EXPECT_EQ(trim_white_space("\u3000\u00A0 古镇\n\t"), "古镇");
  EXPECT_EQ(trim_white_space(" a b "), "a b");
  EXPECT_EQ(trim_white_space("\u200B古镇\u200B"), "\u200B古镇\u200B");
  EXPECT_EQ(trim_white_space(" \u2028 "), "");
  EXPECT_EQ(trim_white_space(" \xFF "), "\xFF");
}

}  // namespace
}  // namespace lumbra::unicode
