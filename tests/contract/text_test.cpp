/*
 * Tests the naming pipeline that turns a capture date, a location, a content phrase and the
 * original stem into a Windows-safe file name. compose_name joins the enabled, non-empty parts
 * with the separator and then sanitises the joined text in a fixed order of steps. Each step that
 * changed something is recorded once in fixes, in the order the steps ran. clean_phrase tidies a
 * model phrase before it becomes a part. soft_trim and strip_forbidden_chars are the trimming and
 * stripping steps seen on their own. The path helpers derive the extension, the stem, the proposed
 * file name and whether the name changed.
 */
#include "contract/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumbra {
namespace {

using namespace std::chrono;
using date::day;
using date::month;
using date::year;

// Builds a CaptureTime from local wall-clock fields plus a UTC offset in hours; the date parts are
// the local calendar date, not a UTC one. Defaults are noon at +8.
CaptureTime at(int y, unsigned m, unsigned d, int hh = 12, int mm = 0, int offset_hours = 8) {
  const date::local_days days{year{y} / month{m} / day{d}};
  return CaptureTime{days + hours{hh} + minutes{mm}, hours{offset_hours}};
}

// The date formats as "2023-10-05" and the stem keeps its own underscore, which the separator
// tests rely on.
NameParts sample_parts() {
  return NameParts{at(2023, 10, 5), "上里古镇", "古镇石桥流水", "DSC_0001"};
}

using Fixes = std::vector<std::string>;

// The order is always date, location, content, original. A disabled part or an empty part (an
// unset date, an empty string) is skipped together with its separator, so separators never double.
// A "/" separator is stripped as a forbidden character after joining, so the parts run together
// rather than forming a path.
TEST(ComposeName, JoinsEnabledNonEmptyPartsInFixedOrder) {
  struct Case {
    const char* label;
    NameParts parts;
    bool date, location, content, original;
    std::string separator;
    std::string expected;
  };
  NameParts no_date = sample_parts();
  // Unsets the optional date, which must drop the date even though include_date stays on.
  no_date.date.reset();
  NameParts empty_middle = sample_parts();
  empty_middle.location.clear();
  const Case cases[] = {
      {"all", sample_parts(), true, true, true, true, "_",
       "2023-10-05_上里古镇_古镇石桥流水_DSC_0001"},
      {"empty separator", sample_parts(), true, true, true, true, "",
       "2023-10-05上里古镇古镇石桥流水DSC_0001"},
      {"long separator", sample_parts(), true, true, true, true, " - ",
       "2023-10-05 - 上里古镇 - 古镇石桥流水 - DSC_0001"},
      {"no capture date", no_date, true, true, true, true, "_", "上里古镇_古镇石桥流水_DSC_0001"},
      {"empty location", empty_middle, true, true, true, true, "_",
       "2023-10-05_古镇石桥流水_DSC_0001"},
      {"date off", sample_parts(), false, true, true, true, "_", "上里古镇_古镇石桥流水_DSC_0001"},
      {"only content", sample_parts(), false, false, true, false, "_", "古镇石桥流水"},
      {"only original", sample_parts(), false, false, false, true, "_", "DSC_0001"},
      {"slash separator vanishes", sample_parts(), false, true, true, false, "/",
       "上里古镇古镇石桥流水"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AppSettings settings;
    settings.include_date = c.date;
    settings.include_location = c.location;
    settings.include_content = c.content;
    settings.include_original = c.original;
    settings.separator = c.separator;
    const ComposedName out = compose_name(c.parts, settings);
    EXPECT_EQ(out.name, c.expected);
    // Ordinary joins must not report any fix.
    EXPECT_TRUE(out.fixes.empty());
  }
}

// The cases fix the order of the sanitising steps. First forbidden characters are stripped, a line
// feed becomes a space and a soft trim runs, none of which is noted. Then control characters below
// U+0020 are removed, then trailing dots and spaces, then a reserved device name gets a "_"
// prefix, and finally an empty result becomes "_". For example, "nul." loses its dot first and
// only then matches NUL, giving fixes {trailing dots, reserved}. A reserved name must be the whole
// name, case-insensitive, with digits 1 to 9 or the superscripts ¹²³.
TEST(ComposeName, SanitisesAndNotesEachStepOnceInOrder) {
  struct Case {
    std::string content;
    std::string expected;
    Fixes fixes;
  };
  const Case cases[] = {
      {"a:b*c?d\"e<f>g|h\\i", "abcdefghi", {}},
      {"海边\n日落", "海边 日落", {}},  // a line feed becomes a space, not a fix
      {"海边\t日落\r", "海边日落", {FIX_CONTROL_CHARS}},
      {"\t海边", "海边", {}},  // an outer tab goes with the soft trim, before the control step
      {"a\x01\x1F"
       "b\x7F",
       "ab\x7F",
       {FIX_CONTROL_CHARS}},  // DEL is not below U+0020
      {"日落...", "日落", {FIX_TRAILING_DOTS}},
      {"日落. . ", "日落", {FIX_TRAILING_DOTS}},
      {"日落\u3000", "日落", {}},  // soft trim in forbidden-char stripping takes it
      {"v1.0.mp4", "v1.0.mp4", {}},
      {"CON", "_CON", {FIX_RESERVED_NAME}},
      {"con", "_con", {FIX_RESERVED_NAME}},
      {"lpt²", "_lpt²", {FIX_RESERVED_NAME}},
      {"Com³", "_Com³", {FIX_RESERVED_NAME}},
      {"nul.", "_nul", {FIX_TRAILING_DOTS, FIX_RESERVED_NAME}},
      {"A\tUX", "_AUX", {FIX_CONTROL_CHARS, FIX_RESERVED_NAME}},
      {"CON.backup", "CON.backup", {}},
      {"CONSOLE", "CONSOLE", {}},
      {"COM0", "COM0", {}},
      {"COM10", "COM10", {}},
      {"...  .", "_", {FIX_TRAILING_DOTS, FIX_EMPTY_NAME}},
      {"\t\x01", "_", {FIX_CONTROL_CHARS, FIX_EMPTY_NAME}},
      {"日\t落 .", "日落", {FIX_CONTROL_CHARS, FIX_TRAILING_DOTS}},
      {"::", "_", {FIX_EMPTY_NAME}},
  };
  AppSettings settings;
  // Only content is switched on, and the test relies on include_content being on by default.
  settings.include_date = settings.include_location = settings.include_original = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.content));
    NameParts parts;
    parts.content = c.content;
    const ComposedName out = compose_name(parts, settings);
    EXPECT_EQ(out.name, c.expected);
    EXPECT_EQ(out.fixes, c.fixes);
  }
}

// Each name goes in as the stem under default settings, so the joined name is exactly that name
// and gets only the reserved-name fix.
TEST(ComposeName, EveryReservedDeviceNameIsAvoided) {
  AppSettings settings;
  const char* names[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3",
                         "COM4", "COM5", "COM6", "COM7", "COM8", "COM9", "COM¹",
                         "COM²", "COM³", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5",
                         "LPT6", "LPT7", "LPT8", "LPT9", "LPT¹", "LPT²", "LPT³"};
  for (const char* name : names) {
    NameParts parts;
    parts.stem = name;
    const ComposedName out = compose_name(parts, settings);
    EXPECT_EQ(out.name, std::string("_") + name);
    EXPECT_EQ(out.fixes, Fixes{FIX_RESERVED_NAME});
  }
}

// An empty join gives the "_" placeholder with one fix, whether all parts are switched off or all
// parts are empty.
TEST(ComposeName, NothingToJoinGivesPlaceholder) {
  AppSettings all_off;
  all_off.include_date = all_off.include_location = false;
  all_off.include_content = all_off.include_original = false;
  const ComposedName off = compose_name(sample_parts(), all_off);
  EXPECT_EQ(off.name, "_");
  EXPECT_EQ(off.fixes, Fixes{FIX_EMPTY_NAME});

  const ComposedName empty = compose_name(NameParts{}, AppSettings{});
  EXPECT_EQ(empty.name, "_");
  EXPECT_EQ(empty.fixes, Fixes{FIX_EMPTY_NAME});
}

// clean_phrase soft-trims, strips quote marks from both ends once, removes known lead-in phrases
// repeatedly from the start, cuts at the first terminator and trims again. Removing lead-ins
// before the cut is why "画面显示：海边日落" becomes empty: the lead-in goes and the text then starts with
// the terminator "：". Terminators include ASCII and full-width comma, colon, tab, full stop,
// exclamation and question marks, but not U+2028.
TEST(CleanPhrase, Cases) {
  struct Case {
    std::string phrase;
    std::string expected;
  };
  const Case cases[] = {
      {"古镇石桥流水", "古镇石桥流水"},
      {"  古镇\u3000\n", "古镇"},
      {"“这张图显示 古镇石桥与流水”", "古镇石桥与流水"},
      {"“ 这张图显示古镇”", "这张图显示古镇"},  // the space hides the lead-in
      {"这张图显示画面中显示古镇", "古镇"},     // the loop restarts from the top
      {"画面中显示古镇", "古镇"},
      {"显示显示 显示古镇", "古镇"},
      {"拍摄的是日落", "日落"},
      {"画面显示：海边日落", ""},
      {"这张图显示\n古镇", ""},  // the line break survives the soft trim and terminates
      {"海边日落，栈道行人", "海边日落"},
      {"海边日落、栈道行人", "海边日落"},
      {"海边日落。", "海边日落"},
      {"A,B", "A"},
      {"A:B", "A"},
      {"A\tB", "A"},
      {"日落！！", "日落"},
      {"日落？", "日落"},
      {"日落；晚霞", "日落"},
      {"海边 日落 ", "海边 日落"},
      {"\"'《「『海边』」》'\"", "海边"},
      {"‘海边’", "海边"},
      {"海边”", "海边"},
      {"“”", ""},
      {"《》海边", "海边"},
      {"古\"镇", "古\"镇"},                  // only the ends lose quotes
      {"“显示”古镇", "”古镇"},               // quotes are stripped once, before the lead-ins
      {"日落\u2028晚霞", "日落\u2028晚霞"},  // a line separator is not a terminator
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phrase);
    EXPECT_EQ(clean_phrase(c.phrase), c.expected);
  }
}

// The cap counts extended grapheme clusters. An e with a combining accent counts as one, and so
// does a pair of regional-indicator flag scalars, so byte or scalar counts would cut differently.
TEST(CleanPhrase, KeepsAtMostTwentyGraphemes) {
  const std::string twenty_five = "一二三四五六七八九十甲乙丙丁戊己庚辛壬癸子丑寅卯辰";
  EXPECT_EQ(clean_phrase(twenty_five), "一二三四五六七八九十甲乙丙丁戊己庚辛壬癸");

  std::string accented;
  for (int i = 0; i < 25; ++i) accented += "e\u0301";
  std::string twenty_accented;
  for (int i = 0; i < 20; ++i) twenty_accented += "e\u0301";
  EXPECT_EQ(clean_phrase(accented), twenty_accented);

  const std::string flag = "🇨🇳";
  std::string flags;
  for (int i = 0; i < 21; ++i) flags += flag;
  EXPECT_EQ(clean_phrase(flags), flags.substr(0, 20 * flag.size()));
}

// soft_trim removes white space from both ends but stops at any line-break character (\n, \r, \v,
// \f, U+0085, U+2028), which then stays together with whatever lies inside it.
TEST(SoftTrim, StopsAtLineBreaks) {
  EXPECT_EQ(soft_trim(" \u3000\u00A0古镇 \t"), "古镇");
  EXPECT_EQ(soft_trim(" \n古镇\r "), "\n古镇\r");
  EXPECT_EQ(soft_trim("\u2028 a \u0085"), "\u2028 a \u0085");
  EXPECT_EQ(soft_trim(" \v\f"), "\v\f");
  EXPECT_EQ(soft_trim("   "), "");
}

TEST(StripForbiddenChars, DropsNineCharsAndSoftTrims) {
  EXPECT_EQ(strip_forbidden_chars("\"*/:<>?\\|"), "");
  EXPECT_EQ(strip_forbidden_chars("a/b:c"), "abc");
  EXPECT_EQ(strip_forbidden_chars(" 海边\n"), "海边");   // the line feed became a trimmed space
  EXPECT_EQ(strip_forbidden_chars("a\tb\r"), "a\tb\r");  // other controls stay
  EXPECT_EQ(strip_forbidden_chars("\r a "), "\r a");
  EXPECT_EQ(strip_forbidden_chars("a\nb"), "a b");     // a line feed inside becomes a space
  EXPECT_EQ(strip_forbidden_chars("x/y\nz:w?"), "xy zw");
  EXPECT_EQ(strip_forbidden_chars("：＊？"), "：＊？");  // full-width forms are allowed
}

TEST(FormatCaptureDate, UsesTheWallClockDate) {
  EXPECT_EQ(format_capture_date(at(2024, 5, 1)), "2024-05-01");
  EXPECT_EQ(format_capture_date(at(2024, 5, 1, 23, 59, 14)), "2024-05-01");
  // The offset is ignored: the same local fields give the same date at +14 and at -12.
  EXPECT_EQ(format_capture_date(at(2024, 5, 1, 0, 0, -12)), "2024-05-01");
  // Before 1970 the time since the epoch is negative; the date must round down.
  EXPECT_EQ(format_capture_date(at(1969, 12, 31, 18)), "1969-12-31");
  // Years below 1000 are zero-padded to four digits.
  EXPECT_EQ(format_capture_date(at(987, 3, 4)), "0987-03-04");
}

// The extension is the text after the last dot of the final name, lowered with full case mapping
// and without the dot. A name whose only dot is leading has no extension. A trailing dot gives an
// empty extension and is dropped from the stem. A trailing separator leaves an empty final name,
// so both results are empty.
TEST(PathNames, ExtensionStemAndProposedFileName) {
  struct Case {
    std::string path;
    std::string extension;
    std::string stem;
  };
  // Names that split the same way in both path styles.
  const Case cases[] = {
      {"IMG_0001.JPG", "jpg", "IMG_0001"},
      {"clip.tar.MOV", "mov", "clip.tar"},
      {"/home/li/海边.Mp4", "mp4", "海边"},
      {".profile", "", ".profile"},
      {"README", "", "README"},
      {"name.", "", "name"},
      {"..x", "x", "."},
      {"photos/a.b/", "", ""},
      {"x.ÄRW", "ärw", "x"},
      {"x.İ", "i\u0307", "x"},  // full lower-casing may grow the text
      {"", "", ""},
  };
  for (const Case& c : cases) {
    // None of these paths holds a backslash, so both styles must agree.
    for (const PathStyle style : {PathStyle::posix, PathStyle::windows}) {
      SCOPED_TRACE(c.path + (style == PathStyle::posix ? " (posix)" : " (windows)"));
      EXPECT_EQ(extension_lower(c.path, style), c.extension);
      EXPECT_EQ(file_stem(c.path, style), c.stem);
    }
  }
  // The extension is appended lowered with its dot only when it is non-empty; "A001." adds
  // nothing.
  EXPECT_EQ(proposed_file_name("海边日落", "D:\\clips\\A001.MOV"), "海边日落.mov");
  EXPECT_EQ(proposed_file_name("海边日落", "D:\\clips\\A001"), "海边日落");
  EXPECT_EQ(proposed_file_name("海边日落", "D:\\clips\\A001."), "海边日落");
}

// On Linux "\" is part of a name (names unpacked from a Windows archive keep
// their folders in it); Windows paths split there too.
TEST(PathNames, BackslashSplitsOnlyWindowsPaths) {
  struct Case {
    std::string path;
    PathStyle style;
    std::string extension;
    std::string stem;
  };
  // In posix style the whole string is one name, so the last dot anywhere decides: "C:\a.b\README"
  // gives the lowered extension "b\readme" and the stem "C:\a".
  const Case cases[] = {
      {"D:\\clips\\A001.MOV", PathStyle::windows, "mov", "A001"},
      {"D:\\clips\\A001.MOV", PathStyle::posix, "mov", "D:\\clips\\A001"},
      {"C:\\a.b\\README", PathStyle::windows, "", "README"},  // a dot in a folder is no extension
      {"C:\\a.b\\README", PathStyle::posix, "b\\readme", "C:\\a"},
      {"/x/take\\.MOV", PathStyle::windows, "", ".MOV"},
      {"/x/take\\.MOV", PathStyle::posix, "mov", "take\\"},
      {"/x/DCIM\\100CANON\\IMG_0001.JPG", PathStyle::posix, "jpg", "DCIM\\100CANON\\IMG_0001"},
      {"/x/DCIM\\100CANON\\IMG_0001.JPG", PathStyle::windows, "jpg", "IMG_0001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.style == PathStyle::posix ? " (posix)" : " (windows)"));
    EXPECT_EQ(extension_lower(c.path, c.style), c.extension);
    EXPECT_EQ(file_stem(c.path, c.style), c.stem);
  }
}

TEST(PathNames, NameChanged) {
  // An empty first argument reports no change even though the file names differ. Otherwise the
  // comparison is exact, so a difference in case alone counts as a change.
  EXPECT_FALSE(name_changed("", ".jpg", "IMG_1.JPG"));
  EXPECT_FALSE(name_changed("IMG_1", "IMG_1.jpg", "IMG_1.jpg"));
  EXPECT_TRUE(name_changed("IMG_1", "IMG_1.jpg", "IMG_1.JPG"));
  EXPECT_TRUE(name_changed("海边", "海边.jpg", "IMG_1.jpg"));
}

}  // namespace
}  // namespace lumbra
