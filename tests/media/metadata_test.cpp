/*
 * Tests the readers that turn media metadata into a capture time, that is, a local wall clock plus
 * its UTC offset for a chosen zone. The inputs are date texts, TIFF and EXIF blocks built byte by
 * byte here, JPEG marker streams, ffprobe-style JSON reports and real files. The helpers wall,
 * utc_in_local_zone and local_wall build expected CaptureTime values: the first from plain
 * numbers, the other two from the C library's view of the machine's zone. TiffBuilder and segment
 * assemble the binary inputs. The file tests shell out to ffmpeg and exiftool through run, and
 * their fallback checks compare against file_creation_time, which needs a file system that keeps a
 * birth time.
 */
#include "media/metadata.h"

#include "platform/file_times.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace lumbra {

// Lets gtest print a CaptureTime in failure messages as "YYYY-MM-DD HH:MM:SS" plus the offset in
// seconds. It sits in namespace lumbra so argument-dependent lookup finds it next to CaptureTime.
void PrintTo(const CaptureTime& t, std::ostream* os) {
  *os << date::format("%F %T", t.local) << " offset " << t.utc_offset.count() << "s";
}

namespace {

using namespace std::chrono_literals;
using test::TempDir;

const date::time_zone* zone(const char* name) {
  // The date library throws for a name it does not know, so a mistyped zone stops the test instead
  // of passing a null zone on.
  return date::locate_zone(name);
}

// Builds the expected value directly: `local` is the given wall clock and `offset` is stored
// beside it without being applied. For example, wall(2023, 5, 1, 10, 20, 30, 480min) means
// 10:20:30 local at UTC+8, which is the instant 02:20:30Z.
CaptureTime wall(int y, unsigned m, unsigned d, int h, int mi, int s, std::chrono::minutes offset,
                 std::chrono::microseconds fraction = {}) {
  // Month and day are unsigned, so the date library's `/` operators read them as month and day of
  // a civil date.
  const auto day = date::local_days{date::year{y} / m / d};
  return {
      day + std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{s} + fraction,
      offset};
}

// The instant given in UTC, as the C library shows it in the machine's own zone.
CaptureTime utc_in_local_zone(int y, unsigned m, unsigned d, int h, int mi, int s) {
  // The instant is built in system (UTC) time, so it has whole-second precision and its count is
  // seconds since the epoch.
  const auto instant = date::sys_days{date::year{y} / m / d} + std::chrono::hours{h} +
                       std::chrono::minutes{mi} + std::chrono::seconds{s};
  // The count can be handed to the C library as a time_t because the time point above has second
  // resolution.
  const std::time_t t = instant.time_since_epoch().count();
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // tm_gmtoff is seconds east of UTC for that instant, so it follows daylight saving at that
  // moment rather than today's rule.
  const std::chrono::seconds offset{tm.tm_gmtoff};
  // The local wall clock is the instant shifted by the offset. For example, 02:20:30Z in a +8h
  // zone gives local 10:20:30 with offset 28800 s.
  return {date::local_time<std::chrono::microseconds>{instant.time_since_epoch() + offset}, offset};
}

// A wall-clock time in the machine's own zone (not in a daylight saving
// change), with the offset the C library gives it.
CaptureTime local_wall(int y, unsigned m, unsigned d, int h, int mi, int s) {
  // The wall clock is taken from the arguments, not from mktime's normalised result, so only the
  // offset comes from the C library.
  const auto local = date::local_days{date::year{y} / m / d} + std::chrono::hours{h} +
                     std::chrono::minutes{mi} + std::chrono::seconds{s};
  std::tm tm{};
  // struct tm counts years from 1900 and months from 0.
  tm.tm_year = y - 1900;
  tm.tm_mon = static_cast<int>(m) - 1;
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative tm_isdst lets mktime decide whether summer time applies on that date, instead of
  // the caller forcing it.
  tm.tm_isdst = -1;
  // Only the side effect is used: mktime fills in tm_gmtoff for the date it resolved.
  std::mktime(&tm);
  return {local, std::chrono::seconds{tm.tm_gmtoff}};
}

// Runs a real tool found on PATH; the test fails with its error output.
void run(const std::string& tool, std::vector<std::string> args) {
  // The tool becomes the first argument to env, which searches PATH for it.
  args.insert(args.begin(), tool);
  const auto run = platform::run_process("/usr/bin/env", args);
  // An empty result means the process could not be started at all; a gtest ASSERT inside a void
  // helper ends only this helper and marks the test failed.
  ASSERT_TRUE(run.result) << run.failure.error;
  ASSERT_EQ(run.result->exit_code, 0)
      << tool << " failed (run scripts/setup-deps.sh?): " << run.result->err;
}

std::string read_all(const std::string& path) {
  // Binary mode keeps the bytes unchanged so that byte offsets found in the text match the file. A
  // file that cannot be opened yields an empty string.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// ---------------------------------------------------------------------------
// Date texts

struct DateCase {
  const char* text;
  // nullopt means the parser is expected to reject the text.
  std::optional<CaptureTime> expected;
};

// Every result is expressed in Shanghai time, UTC+8, which has no summer time in 2023.
TEST(MetadataDateText, ParseDateTextInShanghai) {
  const auto* shanghai = zone("Asia/Shanghai");
  const auto plus8 = std::chrono::minutes{8 * 60};
  // Worked offsets: "10:20:30+02:00" is 08:20:30Z, shown as 16:20:30 at +8; "01:00:00-05:30" is
  // 06:30Z, shown as 14:30. A fraction is accepted only together with a zone designator, and the
  // cases expect "+0800" without a colon, hour 24 and 29 February of a non-leap year to be
  // rejected.
  const std::vector<DateCase> cases = {
      {"2023-05-01T02:20:30.000000Z", wall(2023, 5, 1, 10, 20, 30, plus8)},
      {"2023-05-01t02:20:30z", wall(2023, 5, 1, 10, 20, 30, plus8)},
      {"2023-05-01 02:20:30Z", wall(2023, 5, 1, 10, 20, 30, plus8)},
      {"2023-05-01T10:20:30+02:00", wall(2023, 5, 1, 16, 20, 30, plus8)},
      {"2023-05-01T01:00:00-05:30", wall(2023, 5, 1, 14, 30, 0, plus8)},
      {"2023-04-30T20:00:00Z", wall(2023, 5, 1, 4, 0, 0, plus8)},  // the day changes
      // Fractions: short runs are kept, runs of four or more are cut to three.
      {"2023-05-01T02:20:30.12Z", wall(2023, 5, 1, 10, 20, 30, plus8, 120000us)},
      {"2023-05-01T02:20:30.1234Z", wall(2023, 5, 1, 10, 20, 30, plus8, 123000us)},
      {"2023-05-01T02:20:30.1234567Z", wall(2023, 5, 1, 10, 20, 30, plus8, 123000us)},
      {"2023-05-01T02:20:30.9999999+01:00", wall(2023, 5, 1, 9, 20, 30, plus8, 999000us)},
      // Without a zone: the local wall clock.
      {"2023-05-01 10:20:30", wall(2023, 5, 1, 10, 20, 30, plus8)},
      {"2023-05-01T10:20:30", wall(2023, 5, 1, 10, 20, 30, plus8)},
      {" \t2023-05-01T10:20:30\n ", wall(2023, 5, 1, 10, 20, 30, plus8)},
      {"2024-02-29 23:59:59", wall(2024, 2, 29, 23, 59, 59, plus8)},
      // Nothing readable.
      {"2023-05-01 10:20:30.5", std::nullopt},
      {"2023-05-01T10:20:30.123456", std::nullopt},
      {"0000-00-00 00:00:00", std::nullopt},
      {"2023-02-29 10:00:00", std::nullopt},
      {"2023-05-01 24:00:00", std::nullopt},
      {"2023-05-01T10:20:30+0800", std::nullopt},
      {"2023-05-01T10:20:30.Z", std::nullopt},
      {"2023-05-01", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"2023-05-01 10:20:30 extra", std::nullopt},
  };
  // The text is streamed into the failure message so a failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(parse_date_text(c.text, shanghai), c.expected) << c.text;
}

TEST(MetadataDateText, OffsetFollowsDaylightSavingAtTheInstant) {
  const auto* ny = zone("America/New_York");
  // In July New York is on summer time (-4h), so 12:00Z reads 08:00; in January it is -5h, so
  // 07:00.
  EXPECT_EQ(parse_date_text("2023-07-01T12:00:00Z", ny), wall(2023, 7, 1, 8, 0, 0, -240min));
  EXPECT_EQ(parse_date_text("2023-01-01T12:00:00Z", ny), wall(2023, 1, 1, 7, 0, 0, -300min));
}

TEST(MetadataDateText, WallClockAroundDaylightSavingChanges) {
  const auto* ny = zone("America/New_York");
  const auto* shanghai = zone("Asia/Shanghai");
  // A skipped hour does not exist: no date rather than a guess.
  EXPECT_EQ(parse_date_text("2023-03-12 02:30:00", ny), std::nullopt);
  // The EXIF reader is expected to apply the same rule for a local time that falls in a skipped
  // hour.
  EXPECT_EQ(parse_exif_date_text("2023:03:12 02:30:00", ny), std::nullopt);
  // The expectations here assume that, in the zone data in use, 02:30 did not exist in Shanghai on
  // that day and 03:30 was at +9h.
  EXPECT_EQ(parse_date_text("1988-04-17 02:30:00", shanghai), std::nullopt);
  EXPECT_EQ(parse_date_text("1988-04-17 03:30:00", shanghai),
            wall(1988, 4, 17, 3, 30, 0, 9 * 60min));
  // A repeated hour takes its first pass, still in summer time.
  EXPECT_EQ(parse_date_text("2023-11-05 01:30:00", ny), wall(2023, 11, 5, 1, 30, 0, -240min));
  // In an overlap the earlier offset (-4h) wins over -5h, for EXIF texts as for general ones.
  EXPECT_EQ(parse_exif_date_text("2023:11:05 01:30:00", ny), wall(2023, 11, 5, 1, 30, 0, -240min));
  // Same rule for Shanghai's overlap: the first 01:30 still carries the +9h summer offset.
  EXPECT_EQ(parse_date_text("1988-09-11 01:30:00", shanghai),
            wall(1988, 9, 11, 1, 30, 0, 9 * 60min));
}

// EXIF texts use colons in the date. Seconds may be left out and surrounding whitespace is
// trimmed. The expected nullopt rows include month 13, blank fields and a fraction with no zone.
TEST(MetadataDateText, ParseExifDateText) {
  const auto* shanghai = zone("Asia/Shanghai");
  const auto plus8 = std::chrono::minutes{8 * 60};
  const std::vector<DateCase> cases = {
      {"2021:07:04 18:30:00", wall(2021, 7, 4, 18, 30, 0, plus8)},
      {"2021:07:04 18:30", wall(2021, 7, 4, 18, 30, 0, plus8)},
      {"  2021:07:04 18:30:00 ", wall(2021, 7, 4, 18, 30, 0, plus8)},
      // Other texts go through the general reader.
      {"2021-07-04T10:30:00Z", wall(2021, 7, 4, 18, 30, 0, plus8)},
      {"2021-07-04 18:30:00", wall(2021, 7, 4, 18, 30, 0, plus8)},
      {"2021:07:04 18:30:00.5", std::nullopt},
      {"2021:07:04", std::nullopt},
      {"2021:13:04 18:30:00", std::nullopt},
      {"    :  :     :  :  ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_exif_date_text(c.text, shanghai), c.expected) << c.text;
}

TEST(MetadataDateText, PlainOverloadsUseTheLocalZone) {
  // The plain overloads must have some local zone, either from the zone database or from the C
  // library.
  ASSERT_TRUE(local_zone().database || local_zone().c_library);
  // The expectation is built from the C library, so this holds whatever zone the machine running
  // the test is in.
  EXPECT_EQ(parse_date_text("2023-05-01T02:20:30Z"), utc_in_local_zone(2023, 5, 1, 2, 20, 30));
  EXPECT_EQ(parse_exif_date_text("2021:07:04 18:30:00"), local_wall(2021, 7, 4, 18, 30, 0));
}

// $TZ is read by the C library on each conversion; restored (and re-read) after.
struct TzForTest {
  // tzset is called after TZ has been replaced so that the C library's next conversion uses the
  // new value.
  explicit TzForTest(const char* value) : env("TZ", value) { ::tzset(); }
  ~TzForTest() { ::tzset(); }
  test::EnvVar env;
};

// Expected mapping of TZ values: zone names, with or without a leading colon, go to the database.
// POSIX rules and paths to existing files go to the C library. Empty values, unknown names and
// malformed rules give the same result as no TZ at all.
TEST(MetadataZone, TzValuesAndWhatReadsThem) {
  TempDir t;
  // Only the file's existence matters; its contents are never parsed here.
  const std::string zone_file = t.file("zone", "not read here");
  // Called with nullptr, as when TZ is unset, this is the reference for every value that should
  // fall back.
  const Zone system = zone_for_tz(nullptr);
  struct Case {
    std::string tz;
    Zone expected;
  };
  const std::vector<Case> cases = {
      {"Asia/Shanghai", zone("Asia/Shanghai")},
      {":Asia/Shanghai", zone("Asia/Shanghai")},
      {"EST5EDT", zone("EST5EDT")},  // a rule that is also a zone name
      {"CST-8", Zone::c_library_local()},
      {"JST-9", Zone::c_library_local()},
      {"<+0530>-5:30", Zone::c_library_local()},
      {"AAA5BBB,M3.2.0,M11.1.0", Zone::c_library_local()},
      {zone_file, Zone::c_library_local()},
      {"", system},
      {"Nowhere/Land", system},
      {":CST-8", system},  // the C library takes this for a file name
      {"CS-8", system},
      {"CST", system},
  };
  for (const auto& c : cases) {
    // Both members are compared, because a Zone can name a database zone or the C library's local
    // zone.
    const Zone got = zone_for_tz(c.tz.c_str());
    EXPECT_EQ(got.database, c.expected.database) << c.tz;
    EXPECT_EQ(got.c_library, c.expected.c_library) << c.tz;
  }
}

TEST(MetadataZone, RulesAreConvertedAsTheCLibraryDoes) {
  // The Zone is created before TZ is changed; the expected results show that the C library path
  // uses whatever rule TZ holds when the conversion runs.
  const Zone c_library = Zone::c_library_local();
  {
    const TzForTest tz("CST-8");
    const auto plus8 = std::chrono::minutes{8 * 60};
    EXPECT_EQ(parse_date_text("2023-05-01T02:20:30Z", c_library),
              wall(2023, 5, 1, 10, 20, 30, plus8));
    EXPECT_EQ(parse_exif_date_text("2021:07:04 18:30:00", c_library),
              wall(2021, 7, 4, 18, 30, 0, plus8));
    // A fraction without a zone is rejected on the C library path as well.
    EXPECT_EQ(parse_date_text("2023-05-01 10:20:30.5", c_library), std::nullopt);
  }
  {
    // New York's rules written out: the same answers as the zone of that name.
    const TzForTest tz("AAA5BBB,M3.2.0,M11.1.0");
    const auto* ny = zone("America/New_York");
    // The list covers summer and winter instants, the skipped hour of 12 March, the repeated hour
    // of 5 November and a fractional instant. The written-out rule must agree with the database
    // zone on each of them.
    for (const char* text : {"2023-07-01T12:00:00Z", "2023-01-01T12:00:00Z", "2023-03-12 02:30:00",
                             "2023-03-12 03:30:00", "2023-11-05 01:30:00", "2023-11-05 02:30:00",
                             "2023-11-05T06:30:00.25Z"})
      EXPECT_EQ(parse_date_text(text, c_library), parse_date_text(text, ny)) << text;
    EXPECT_EQ(parse_exif_date_text("2023:11:05 01:30:00", c_library),
              wall(2023, 11, 5, 1, 30, 0, -240min));
    EXPECT_EQ(parse_exif_date_text("2023:03:12 02:30:00", c_library), std::nullopt);
  }
}

TEST(MetadataZone, LocalZoneHonoursARuleInTz) {
  // The threadsafe style re-runs the test binary for the child, so local_zone is first looked up
  // after TZ is set below.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the zone is looked up once
  // The child checks several conditions and reports them through its exit code. The empty pattern
  // accepts any error output.
  EXPECT_EXIT(
      {
        ::setenv("TZ", "CST-8", 1);
        const auto time = parse_exif_date_text("2021:07:04 18:30:00");
        const bool ok = local_zone().c_library && time &&
                        *time == wall(2021, 7, 4, 18, 30, 0, std::chrono::minutes{8 * 60}) &&
                        parse_date_text("2023-05-01T02:20:30Z") ==
                            wall(2023, 5, 1, 10, 20, 30, std::chrono::minutes{8 * 60});
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// EXIF over bytes built here

struct Entry {
  // TIFF tag number and field type code, as written into the directory entry.
  std::uint16_t tag, type;
  // Number of values, not bytes; ascii counts the terminating zero.
  std::uint32_t count;
  std::string value;                      // raw bytes, in the file's byte order
  // When set, this number is written as the value field as-is, and `value` is not stored anywhere,
  // which lets a test point an entry outside the buffer.
  std::optional<std::uint32_t> offset{};  // forced value offset
};

class TiffBuilder {
 public:
  // `little` chooses the "II" or "MM" byte mark and the order of every number written; `magic`
  // follows the mark in the header.
  explicit TiffBuilder(bool little = true, std::uint16_t magic = 42)
      : little_(little), magic_(magic) {}

  std::string u16(std::uint16_t v) const {
    // Little endian writes the low byte first: 0x1234 becomes the bytes 34 12, while big endian
    // gives 12 34.
    return little_ ? std::string{char(v), char(v >> 8)} : std::string{char(v >> 8), char(v)};
  }
  std::string u32(std::uint32_t v) const {
    // A 32-bit value is two 16-bit halves, placed in the file's byte order.
    return little_ ? u16(std::uint16_t(v)) + u16(std::uint16_t(v >> 16))
                   : u16(std::uint16_t(v >> 16)) + u16(std::uint16_t(v));
  }

  Entry ascii(std::uint16_t tag, const std::string& text) const {
    // Type 2 text with its count including the zero, so "2021:07:04 18:30:00" has count 20 and is
    // too long to be stored inline.
    return {tag, 2, std::uint32_t(text.size() + 1), text + '\0'};
  }
  // Type 4 with one value: four bytes, always stored inline.
  Entry long_value(std::uint16_t tag, std::uint32_t v) const { return {tag, 4, 1, u32(v)}; }

  // Offset of the Exif directory when the first one has `ifd0_entries` entries.
  static std::uint32_t exif_offset(std::size_t ifd0_entries) {
    // 8 header bytes, then a 2-byte count, 12 bytes per entry and a 4-byte next-directory offset.
    // With two entries this is 8 + 6 + 24 = 38.
    return std::uint32_t(8 + 6 + 12 * ifd0_entries);
  }

  // Header, first directory at 8, the Exif directory right after it (and a
  // pointer to it when `exif` has entries), then the values that need room.
  std::string build(std::vector<Entry> ifd0, const std::vector<Entry>& exif = {}) const {
    // The size is computed with the pointer entry included, since that entry itself lengthens the
    // first directory. It is appended last, so it follows the caller's entries.
    if (!exif.empty()) ifd0.push_back(long_value(34665, exif_offset(ifd0.size() + 1)));
    std::string out = little_ ? "II" : "MM";
    // The first directory is always placed at offset 8, right after the header.
    out += u16(magic_) + u32(8);
    // Out-of-line values start after both directories. An empty Exif directory is still written as
    // 6 bytes (a zero count and a zero next offset), so the 6 holds either way. For dated_tiff the
    // Exif directory is at 38 and the data area at 38 + 18 = 56.
    std::uint32_t data_at = exif_offset(ifd0.size()) + std::uint32_t(6 + 12 * exif.size());
    std::string data;
    auto directory = [&](const std::vector<Entry>& entries) {
      out += u16(std::uint16_t(entries.size()));
      for (const auto& e : entries) {
        out += u16(e.tag) + u16(e.type) + u32(e.count);
        // Value field choice: a forced offset, else up to four bytes inline padded with zeros,
        // else an offset into the data area with the bytes appended there in entry order.
        if (e.offset) {
          out += u32(*e.offset);
        } else if (e.value.size() <= 4) {
          out += e.value + std::string(4 - e.value.size(), '\0');
        } else {
          out += u32(data_at + std::uint32_t(data.size()));
          data += e.value;
        }
      }
      // A zero next-directory offset ends the chain after each directory.
      out += u32(0);
    };
    directory(ifd0);
    directory(exif);
    return out + data;
  }

 private:
  bool little_;
  std::uint16_t magic_;
};

std::string segment(unsigned char marker, const std::string& payload) {
  // The 16-bit big-endian length counts its own two bytes plus the payload, but not the marker.
  // The payload must therefore be at most 65533 bytes.
  const auto length = payload.size() + 2;
  return std::string{'\xFF', char(marker), char(length >> 8), char(length)} + payload;
}

std::string exif_segment(const std::string& tiff) {
  // The constructor with an explicit length keeps the two zero bytes of the APP1 identifier, which
  // a plain C string would cut off.
  return segment(0xE1, std::string("Exif\0\0", 6) + tiff);
}

const std::string SOI = "\xFF\xD8";
// A start-of-scan segment with ten zero bytes, then scan data and an end marker, so that test
// files end the way a JPEG does.
const std::string SOS = segment(0xDA, std::string(10, '\0')) + "scan data\xFF\xD9";

// A TIFF block with both dates, to be wrapped in various containers.
std::string dated_tiff(bool little = true) {
  const TiffBuilder t(little);
  // DateTime (306) goes in the first directory and the original date (36867) in the Exif
  // directory. build appends the 36867 value last, so it forms the final bytes of the block.
  return t.build({t.ascii(306, "2020:01:02 03:04:05")}, {t.ascii(36867, "2021:07:04 18:30:00")});
}

void expect_dates(const std::optional<ExifInfo>& info, std::optional<std::string> taken,
                  std::optional<std::string> datetime, const std::string& label) {
  // Without the info the checks below cannot run; the ASSERT ends this helper, and the label names
  // the failing case.
  ASSERT_TRUE(info) << label;
  EXPECT_EQ(info->taken_text, taken) << label;
  EXPECT_EQ(info->datetime_text, datetime) << label;
}

TEST(MetadataExifBytes, TiffHeaders) {
  const std::string dated = "2021:07:04 18:30:00", modified = "2020:01:02 03:04:05";
  // The same content in both byte orders must give the same two texts.
  expect_dates(read_exif_bytes(dated_tiff(true)), dated, modified, "II");
  expect_dates(read_exif_bytes(dated_tiff(false)), dated, modified, "MM");

  // The 0x4F52 variant of some RAW formats, in both byte orders.
  for (const bool little : {true, false}) {
    const TiffBuilder raw(little, 0x4F52);
    // Only the first directory is built, so there is no taken text, only DateTime.
    expect_dates(read_exif_bytes(raw.build({raw.ascii(306, modified)})), std::nullopt, modified,
                 "0x4F52");
  }

  // Other magic numbers, other byte marks, short buffers: no EXIF.
  const TiffBuilder other(true, 0x55);
  // A header with magic 0x55 is expected to be rejected even with a well-formed directory.
  EXPECT_FALSE(read_exif_bytes(other.build({other.ascii(306, modified)})));
  std::string mixed = dated_tiff(true);
  // "IM" matches neither byte mark.
  mixed[1] = 'M';
  EXPECT_FALSE(read_exif_bytes(mixed));
  // Seven bytes are one short of a full header.
  EXPECT_FALSE(read_exif_bytes(dated_tiff(true).substr(0, 7)));
  EXPECT_FALSE(read_exif_bytes(""));
  // A first directory that lies outside the buffer.
  std::string far = dated_tiff(true);
  // Bytes 4 to 7 hold the first directory's offset; replacing them points it far past the end of
  // the buffer.
  far.replace(4, 4, TiffBuilder(true).u32(0x7FFFFFF0));
  EXPECT_FALSE(read_exif_bytes(far));
}

TEST(MetadataExifBytes, TakenTextPrecedence) {
  const TiffBuilder t;
  const auto original = t.ascii(36867, "2021:07:04 18:30:00");
  const auto digitized = t.ascii(36868, "2019:01:01 00:00:00");
  // The original-date tag stored as a number rather than text, which the reader is expected to
  // ignore in favour of the digitized text.
  const auto numeric_original = t.long_value(36867, 20210704);
  struct Case {
    const char* label;
    std::vector<Entry> exif;
    std::optional<std::string> taken;
  };
  const std::vector<Case> cases = {
      {"both", {original, digitized}, "2021:07:04 18:30:00"},
      {"digitized only", {digitized}, "2019:01:01 00:00:00"},
      {"numeric original", {numeric_original, digitized}, "2019:01:01 00:00:00"},
      {"later entry replaces",
       {digitized, original, t.ascii(36867, "2000:01:01 00:00:00")},
       "2000:01:01 00:00:00"},
      {"text stops at zero", {t.ascii(36867, std::string("2021:07:04\0junk", 15))}, "2021:07:04"},
      {"invalid UTF-8 replaced", {t.ascii(36867, "20\xFF")}, "20\xEF\xBF\xBD"},
  };
  for (const auto& c : cases)
    expect_dates(read_exif_bytes(t.build({}, c.exif)), c.taken, std::nullopt, c.label);

  // The dates are looked up in their own directories only.
  expect_dates(read_exif_bytes(t.build({original}, {t.ascii(306, "2020:01:01 00:00:00")})),
               std::nullopt, std::nullopt, "swapped directories");
}

// Each damaged original-date entry is followed by a valid digitized date. Getting the fallback
// text shows that the bad entry was skipped and reading went on to later entries.
TEST(MetadataExifBytes, DamagedEntriesAreSkipped) {
  const TiffBuilder t;
  const std::string date = "2021:07:04 18:30:00";
  const auto fallback = t.ascii(36868, "2019:01:01 00:00:00");
  auto far = t.ascii(36867, date);
  // 0xFFFFFFF0 plus the 20-byte value passes 2^32 and wraps, so a 32-bit bounds check on the sum
  // would pass.
  far.offset = 0xFFFFFFF0;  // offset + size wraps in 32 bits
  auto bad_type = t.ascii(36867, date);
  bad_type.type = 13;
  auto zero_type = t.ascii(36867, date);
  zero_type.type = 0;
  auto zero_count = t.ascii(36867, date);
  zero_count.count = 0;
  // 4096 values is the most read, even when they fit.
  const auto at_limit = t.ascii(36867, date + std::string(4096 - date.size() - 1, '\0'));
  const auto over_limit = t.ascii(36867, date + std::string(4097 - date.size() - 1, '\0'));
  ASSERT_EQ(at_limit.count, 4096u);
  ASSERT_EQ(over_limit.count, 4097u);
  auto past_end = t.ascii(36867, date);
  // The value offset still points into the data area, but 200 values run past the end of the
  // buffer.
  past_end.count = 200;  // more values than the buffer holds after the offset

  struct Case {
    const char* label;
    Entry entry;
    std::string taken;
  };
  const std::vector<Case> cases = {
      {"offset out of bounds", far, "2019:01:01 00:00:00"},
      {"type 13", bad_type, "2019:01:01 00:00:00"},
      {"type 0", zero_type, "2019:01:01 00:00:00"},
      {"count 0", zero_count, "2019:01:01 00:00:00"},
      {"count 4096", at_limit, date},
      {"count 4097", over_limit, "2019:01:01 00:00:00"},
      {"values past the end", past_end, "2019:01:01 00:00:00"},
  };
  for (const auto& c : cases)
    expect_dates(read_exif_bytes(t.build({}, {c.entry, fallback})), c.taken, std::nullopt, c.label);
}

TEST(MetadataExifBytes, DirectoryCutShortKeepsEntriesThatFit) {
  const TiffBuilder t;
  // One inline entry, but the count claims 300 and the buffer ends after it.
  std::string bytes = "II" + t.u16(42) + t.u32(8) + t.u16(300) + t.u16(306) + t.u16(2) + t.u32(4) +
                      std::string("abc\0", 4) + "xxxxxxxxxxx";
  expect_dates(read_exif_bytes(bytes), std::nullopt, "abc", "cut short");
}

TEST(MetadataExifBytes, ExifPointerValues) {
  const TiffBuilder t;
  const auto date_time = t.ascii(306, "2020:01:02 03:04:05");
  // A one-entry directory: tag 36867, text "abc" stored inline, then a zero next offset. It is 18
  // bytes long.
  const auto exif_dir = t.u16(1) + t.u16(36867) + t.u16(2) + t.u32(4) + "abc" + '\0' + t.u32(0);
  // The sub-directory sits at a fixed place, whatever room the pointer's value takes.
  // A pointer clamped to 0 reads the header as a directory ("II" claims 18761
  // entries), whose 21st entry is planted at 2 + 12 * 20.
  const std::uint32_t sub = 200;
  auto with_pointer = [&](Entry pointer) {
    // The built block is well under 200 bytes, including any pointer value too large to be stored
    // inline, so padding to `sub` keeps all of it.
    std::string bytes = t.build({date_time, pointer});
    bytes.resize(sub, '\0');
    bytes += exif_dir;
    // The directory at `sub` ends at 218; padding to 242 puts the planted entry where a directory
    // read from offset 0 would find its 21st slot.
    bytes.resize(2 + 12 * 20, '\0');
    return bytes + t.u16(36867) + t.u16(2) + t.u32(4) + "hdr" + '\0';
  };
  // Sanity check on the layout: the Exif directory's first tag sits right after its count at
  // `sub`.
  ASSERT_EQ(with_pointer(t.long_value(34665, sub)).substr(sub + 2, 2), t.u16(36867));

  float as_float = float(sub);
  std::uint32_t float_bits;
  // memcpy copies the bit pattern of 200.0f without type-punning through a pointer.
  std::memcpy(&float_bits, &as_float, 4);
  struct Case {
    const char* label;
    Entry pointer;
    std::optional<std::string> taken;
  };
  const std::vector<Case> cases = {
      {"long", t.long_value(34665, sub), "abc"},
      {"short", {34665, 3, 1, t.u16(std::uint16_t(sub))}, "abc"},
      {"float", {34665, 11, 1, t.u32(float_bits)}, "abc"},
      {"rational rounds down", {34665, 5, 1, t.u32(sub * 2 + 1) + t.u32(2)}, "abc"},
      {"rational over zero", {34665, 5, 1, t.u32(sub) + t.u32(0)}, "hdr"},
      {"negative", {34665, 9, 1, t.u32(0xFFFFFFFF)}, "hdr"},
      {"not a number", {34665, 11, 1, t.u32(0x7FC00000)}, "hdr"},
      {"huge", {34665, 12, 1, std::string(8, '\x7F')}, std::nullopt},  // 4294967295: outside
      {"text", t.ascii(34665, "30"), std::nullopt},
  };
  // Whatever the pointer gives, the first directory's DateTime stays.
  for (const auto& c : cases)
    expect_dates(read_exif_bytes(with_pointer(c.pointer)), c.taken, "2020:01:02 03:04:05", c.label);
}

// Cases cover skipping stand-alone markers and stray non-0xFF bytes, passing over an APP1 without
// the EXIF identifier, stopping at the first scan, and rejecting lengths below 2 or running off
// the end.
TEST(MetadataExifBytes, JpegMarkerWalk) {
  const std::string exif = exif_segment(dated_tiff());
  const std::string app0 = segment(0xE0, std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
  struct Case {
    const char* label;
    std::string bytes;
    bool found;
  };
  const std::vector<Case> cases = {
      {"APP0 then APP1", SOI + app0 + exif + SOS, true},
      {"markers without length", SOI + "\xFF\x01\xFF\xD0\xFF\xD8" + app0 + exif + SOS, true},
      {"fill bytes", SOI + "\x00\x00" + app0 + "zz" + exif + SOS, true},
      {"XMP APP1 first", SOI + segment(0xE1, "http://ns.adobe.com/xap/1.0/") + exif, true},
      {"APP1 with short length", SOI + "\xFF\xE1\x00\x07" + exif.substr(4), false},
      {"scan before EXIF", SOI + app0 + segment(0xDA, std::string(10, '\0')) + exif, false},
      {"length below 2", SOI + "\xFF\xE0\x00\x01" + exif, false},
      {"segment runs off the end", SOI + "\xFF\xE0\xFF\xF0" + std::string(30, 'a'), false},
      {"no markers", SOI + "\x00\x00\x00\x00", false},
      {"header cut short", SOI + exif.substr(0, 9), false},
  };
  for (const auto& c : cases) {
    const auto info = read_exif_bytes(c.bytes);
    if (c.found)
      expect_dates(info, "2021:07:04 18:30:00", "2020:01:02 03:04:05", c.label);
    else
      EXPECT_FALSE(info) << c.label;
  }
}

// Filler segments so that the EXIF block ends `past` bytes after the first MiB.
std::string jpeg_with_exif_at_limit(std::ptrdiff_t past) {
  const std::string exif = exif_segment(dated_tiff()) + SOS;
  // `tail` is the size of the EXIF segment alone; the SOS after it lies beyond the measured span.
  const std::size_t tail = exif.size() - SOS.size();
  // `room` is the number of filler bytes between the SOI and the EXIF segment.
  std::size_t room = EXIF_READ_LIMIT + past - SOI.size() - tail;
  std::string out = SOI;
  while (room > 0) {
    // A segment is 4 bytes plus up to 65533; never leave less than one needs.
    std::size_t take = std::min<std::size_t>(room, 65537);
    // A leftover of 1 to 4 bytes is too small for a filler segment with a non-empty payload, so
    // this segment takes 5 less. For example, room 65540 gives take 65532, leaving 8 bytes for a
    // final segment with 4 payload bytes.
    if (room - take > 0 && room - take < 5) take -= 5;
    out += segment(0xE2, std::string(take - 4, 'f'));
    room -= take;
  }
  // The SOS after the EXIF block makes the file look complete; it lies beyond the limit in both
  // variants.
  return out + exif;
}

TEST(MetadataExifBytes, OnlyTheFirstMebibyteIsRead) {
  TempDir dir;
  const std::string inside = jpeg_with_exif_at_limit(0);
  const std::string outside = jpeg_with_exif_at_limit(1);
  // Checks the layout: the EXIF segment's last byte is exactly the last byte inside the limit.
  ASSERT_EQ(inside.size() - SOS.size(), EXIF_READ_LIMIT);
  ASSERT_EQ(outside.size() - SOS.size(), EXIF_READ_LIMIT + 1);

  const auto in_file = dir.file("inside.jpg", inside);
  expect_dates(read_exif(in_file), "2021:07:04 18:30:00", "2020:01:02 03:04:05", "inside");
  expect_dates(read_exif_bytes(inside), "2021:07:04 18:30:00", "2020:01:02 03:04:05", "bytes");

  // The last byte of the DateTimeOriginal value is past the limit.
  const auto out_file = dir.file("outside.jpg", outside);
  // Because the original-date text is the last bytes of the block, moving one byte past the limit
  // loses only that text, while DateTime, stored earlier, is still read. The file reader and the
  // byte reader apply the same limit.
  expect_dates(read_exif(out_file), std::nullopt, "2020:01:02 03:04:05", "outside");
  expect_dates(read_exif_bytes(outside), std::nullopt, "2020:01:02 03:04:05", "bytes");
}

TEST(MetadataExifFiles, UnreadableFilesGiveNothing) {
  TempDir dir;
  EXPECT_FALSE(read_exif((dir.path() / "missing.jpg").string()));
  // A directory path is also expected to give no EXIF.
  EXPECT_FALSE(read_exif(dir.str()));  // a folder
  EXPECT_FALSE(read_exif(dir.file("empty.jpg", "")));
}

// ---------------------------------------------------------------------------
// Real files

std::string make_jpeg(const TempDir& dir, const std::string& name) {
  const auto path = (dir.path() / name).string();
  // ffmpeg writes one 32x24 red frame; the .jpg extension selects the output format, and the
  // result carries no EXIF dates.
  run("ffmpeg",
      {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=32x24", "-frames:v", "1", path});
  return path;
}

std::string make_video(const TempDir& dir, const std::string& name,
                       std::vector<std::string> extra = {}) {
  const auto path = (dir.path() / name).string();
  // One second of ffmpeg's test pattern at 10 frames per second, encoded as MPEG-4 video.
  std::vector<std::string> args = {
      "-v", "error", "-y",   "-f",   "lavfi", "-i", "testsrc=size=64x48:rate=10",
      "-t", "1",     "-c:v", "mpeg4"};
  // The extra options go before the output path so that ffmpeg applies them to this output file.
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(path);
  run("ffmpeg", args);
  return path;
}

TEST(MetadataExifFiles, JpegDatesWrittenByExiftool) {
  TempDir dir;
  const auto both = make_jpeg(dir, "both.jpg");
  // Per exiftool's tag names, ModifyDate is the first directory's DateTime and CreateDate is the
  // digitized date.
  run("exiftool", {"-q", "-overwrite_original", "-DateTimeOriginal=2021:07:04 18:30:00",
                   "-ModifyDate=2020:01:02 03:04:05", both});
  const auto modified_only = make_jpeg(dir, "modified.jpg");
  run("exiftool", {"-q", "-overwrite_original", "-ModifyDate=2020:01:02 03:04:05", modified_only});
  const auto digitized = make_jpeg(dir, "digitized.jpg");
  run("exiftool", {"-q", "-overwrite_original", "-CreateDate=2019:01:01 08:00:00", digitized});

  expect_dates(read_exif(both), "2021:07:04 18:30:00", "2020:01:02 03:04:05", "both");
  expect_dates(read_exif(modified_only), std::nullopt, "2020:01:02 03:04:05", "modified");
  expect_dates(read_exif(digitized), "2019:01:01 08:00:00", std::nullopt, "digitized");

  // The taken text is preferred over DateTime, and EXIF wall clocks are read in the machine's
  // zone, hence the expectations from local_wall.
  EXPECT_EQ(photo_capture_time(both), local_wall(2021, 7, 4, 18, 30, 0));
  EXPECT_EQ(photo_capture_time(modified_only), local_wall(2020, 1, 2, 3, 4, 5));
  EXPECT_EQ(photo_capture_time(digitized), local_wall(2019, 1, 1, 8, 0, 0));
}

TEST(MetadataExifFiles, JpegWithoutExifFallsBackToCreationTime) {
  TempDir dir;
  const auto plain = make_jpeg(dir, "plain.jpg");
  EXPECT_FALSE(read_exif(plain));
  // The fallback is the file's birth time, so the test can only run on file systems that record
  // one.
  const auto created = file_creation_time(plain);
  ASSERT_TRUE(created) << "this file system keeps no birth time";
  EXPECT_EQ(photo_capture_time(plain), created);

  // An unreadable EXIF date is passed over the same way.
  run("exiftool", {"-q", "-overwrite_original", "-DateTimeOriginal=2021:07:04 18:30:00", plain});
  std::string bytes = read_all(plain);
  const auto at = bytes.find("2021:07:04 18:30:00");
  ASSERT_NE(at, std::string::npos);
  // Overwriting the year with spaces leaves the EXIF block readable but the date not, so the birth
  // time is used instead. No DateTime was written to fall back on.
  bytes.replace(at, 4, "    ");
  const auto broken = dir.file("broken.jpg", bytes);
  ASSERT_TRUE(read_exif(broken));
  EXPECT_EQ(photo_capture_time(broken), file_creation_time(broken));
}

TEST(MetadataExifFiles, CameraSamples) {
  // LUMBRA_FIXTURES_DIR comes from the build; the samples are real camera files kept with the
  // tests.
  const std::filesystem::path samples =
      std::filesystem::path(LUMBRA_FIXTURES_DIR) / "camera-samples";
  struct Case {
    const char* file;
    std::optional<std::string> taken, datetime;
  };
  const std::vector<Case> cases = {
      {"Canon.jpg", "2003:12:04 06:46:52", "2003:12:04 06:46:52"},
      {"Nikon.nef", "2004:06:09 16:02:35", "2005:08:25 13:09:05"},
      {"CanonRaw.cr2", "2005:08:03 18:59:18", "2005:08:03 18:59:18"},
      {"DNG.dng", "2005:08:03 18:59:18", "2005:08:03 18:59:18"},
  };
  for (const auto& c : cases)
    expect_dates(read_exif((samples / c.file).string()), c.taken, c.datetime, c.file);
  // RW2 marks its header with 0x55, which is not read as TIFF here.
  EXPECT_FALSE(read_exif((samples / "Panasonic.rw2").string()));

  // For the NEF the original date (2004) wins over DateTime (2005).
  EXPECT_EQ(photo_capture_time((samples / "Nikon.nef").string()),
            local_wall(2004, 6, 9, 16, 2, 35));
}

TEST(MetadataVideo, CreationTimeOnTheFormat) {
  TempDir dir;
  const auto video =
      make_video(dir, "format.mp4", {"-metadata", "creation_time=2023-05-01T02:20:30.000000Z"});
  const auto probe = probe_media(video);
  ASSERT_TRUE(probe);
  // The format's creation_time in UTC, shown at Shanghai's +8: 02:20:30Z reads 10:20:30.
  EXPECT_EQ(video_time_from_probe(probe, zone("Asia/Shanghai")),
            wall(2023, 5, 1, 10, 20, 30, 8 * 60min));
  EXPECT_EQ(video_capture_time(video), utc_in_local_zone(2023, 5, 1, 2, 20, 30));

  const auto duration = video_duration(video);
  ASSERT_TRUE(duration) << duration.error();
  EXPECT_NEAR(duration.value(), 1.0, 0.05);
  // Both paths read the same probe field, so exact equality is expected.
  EXPECT_EQ(duration_from_probe(probe).value(), duration.value());

  // Read as a photo, "creation_time" is no date-named tag.
  EXPECT_EQ(photo_capture_time(video), file_creation_time(video));
}

TEST(MetadataVideo, PhotoWithoutExifTakesADateTagFromTheReport) {
  TempDir dir;
  // The "date" metadata key names a date, so the photo path reads it as an EXIF-style wall clock
  // in the local zone.
  const auto file = make_video(dir, "dated.mp4", {"-metadata", "date=2019:03:03 12:00:00"});
  ASSERT_FALSE(read_exif(file));
  EXPECT_EQ(photo_capture_time(file), local_wall(2019, 3, 3, 12, 0, 0));
}

TEST(MetadataVideo, CreationTimeOnTheStreamOnly) {
  TempDir dir;
  const auto video = make_video(dir, "stream.mp4");
  // With QuickTimeUTC, exiftool treats the given time as UTC. The date lands only on the stream,
  // as the ASSERT below confirms.
  run("exiftool", {"-q", "-overwrite_original", "-api", "QuickTimeUTC",
                   "-MediaCreateDate=2022:03:04 05:06:07+00:00", video});
  const auto probe = probe_media(video);
  ASSERT_TRUE(probe);
  ASSERT_FALSE((*probe)["format"]["tags"].contains("creation_time"));
  EXPECT_EQ(video_capture_time(video), utc_in_local_zone(2022, 3, 4, 5, 6, 7));
}

TEST(MetadataVideo, NoDateFallsBackToCreationTime) {
  TempDir dir;
  // The video is written without date metadata, so capture time comes from the birth time.
  const auto video = make_video(dir, "plain.mp4");
  const auto created = file_creation_time(video);
  ASSERT_TRUE(created) << "this file system keeps no birth time";
  EXPECT_EQ(video_capture_time(video), created);
}

TEST(MetadataVideo, FilesFfprobeCannotRead) {
  TempDir dir;
  const auto text = dir.file("notes.mp4", "not a video at all");
  EXPECT_FALSE(probe_media(text));
  // An unreadable file yields DURATION_ERROR rather than a number, and capture time still falls
  // back to the birth time.
  EXPECT_EQ(video_duration(text).error(), DURATION_ERROR);
  EXPECT_EQ(video_capture_time(text), file_creation_time(text));

  const auto missing = (dir.path() / "gone.mp4").string();
  EXPECT_EQ(video_duration(missing).error(), DURATION_ERROR);
  // A missing file has no birth time either, so both capture readers give nothing.
  EXPECT_EQ(video_capture_time(missing), std::nullopt);
  EXPECT_EQ(photo_capture_time(missing), std::nullopt);
}

// ---------------------------------------------------------------------------
// Probe documents

TEST(MetadataProbe, DurationFromProbe) {
  struct Case {
    const char* json;
    std::optional<double> seconds;
  };
  const std::vector<Case> cases = {
      {R"({"format":{"duration":"12.500000"}})", 12.5},
      {R"({"format":{"duration":"+3"}})", 3.0},
      {R"({"format":{"duration":"1e3"}})", 1000.0},
      {R"({"format":{"duration":"N/A"}})", std::nullopt},
      {R"({"format":{"duration":"0.000000"}})", std::nullopt},
      {R"({"format":{"duration":"-1.5"}})", std::nullopt},
      {R"({"format":{"duration":"inf"}})", std::nullopt},
      {R"({"format":{"duration":"nan"}})", std::nullopt},
      {R"({"format":{"duration":""}})", std::nullopt},
      {R"({"format":{"duration":" 12.5"}})", std::nullopt},
      {R"({"format":{"duration":"12.5s"}})", std::nullopt},
      {R"({"format":{"duration":12.5}})", std::nullopt},
      {R"({"format":{}})", std::nullopt},
      {R"({"format":"12.5"})", std::nullopt},
      {R"({"streams":[{"duration":"12.5"}]})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto result = duration_from_probe(Json::parse(c.json));
    if (c.seconds)
      EXPECT_EQ(result ? std::optional(result.value()) : std::nullopt, c.seconds) << c.json;
    else
      EXPECT_EQ(result.error(), DURATION_ERROR) << c.json;
  }
  // An absent probe document gives the same error.
  EXPECT_EQ(duration_from_probe(std::nullopt).error(), DURATION_ERROR);
}

// The expected video key order starts with creation_time, ahead of creationdate, date and
// com.apple.quicktime.creationdate. Non-text or unreadable values are skipped. The format's tags
// are searched before the streams', and streams in array order.
TEST(MetadataProbe, VideoTimeFromProbe) {
  const auto* shanghai = zone("Asia/Shanghai");
  const auto plus8 = std::chrono::minutes{8 * 60};
  const auto may1 = wall(2023, 5, 1, 10, 20, 30, plus8);
  const auto jun2 = wall(2023, 6, 2, 8, 0, 0, plus8);
  const std::vector<DateCase> cases = {
      {R"({"format":{"tags":{"creation_time":"2023-05-01T02:20:30.000000Z"}}})", may1},
      // Key order is fixed by the list, not by the file.
      {R"({"format":{"tags":{"creationdate":"2023-06-02 08:00:00",
                             "creation_time":"2023-05-01T02:20:30Z"}}})",
       may1},
      // Unreadable or non-text values are passed over.
      {R"({"format":{"tags":{"creation_time":"0000-00-00 00:00:00",
                             "date":"2023-05-01 10:20:30"}}})",
       may1},
      {R"({"format":{"tags":{"creation_time":1682907630,
                             "com.apple.quicktime.creationdate":"2023-05-01T10:20:30+08:00"}}})",
       may1},
      // Stream tags come after the format's, streams in order.
      {R"({"format":{"tags":{"title":"x"}},
           "streams":[{"index":0},{"tags":"none"},
                      {"tags":{"creation_time":"2023-06-02T00:00:00Z"}},
                      {"tags":{"creation_time":"2023-05-01T02:20:30Z"}}]})",
       jun2},
      {R"({"format":{"tags":{"creation_time":"bad"}},
           "streams":[{"tags":{"creation_time":"2023-05-01T02:20:30Z"}}]})",
       may1},
      {R"({"format":{"tags":{"creation_time":"2023-06-02T00:00:00Z"}},
           "streams":[{"tags":{"creation_time":"2023-05-01T02:20:30Z"}}]})",
       jun2},
      {R"({"format":{"tags":"creation_time"},
           "streams":[{"tags":{"creationdate":"2023-05-01 10:20:30"}}]})",
       may1},
      // Only the four known keys count.
      {R"({"format":{"tags":{"modify_date":"2023-05-01 10:20:30"}}})", std::nullopt},
      {R"({"streams":{"tags":{"creation_time":"2023-05-01T02:20:30Z"}}})", std::nullopt},
      {R"({"format":{"creation_time":"2023-05-01T02:20:30Z"}})", std::nullopt},
      {R"("2023-05-01T02:20:30Z")", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(video_time_from_probe(Json::parse(c.text), shanghai), c.expected) << c.text;
  EXPECT_EQ(video_time_from_probe(std::nullopt, shanghai), std::nullopt);
}

// Any key containing "date" in any letter case counts, keys are tried in byte order, and the first
// readable value wins. For example, 'C' sorts before 'm', so Creation_Date's 2019 beats
// modify_date.
TEST(MetadataProbe, PhotoTimeFromProbe) {
  const auto* shanghai = zone("Asia/Shanghai");
  const auto plus8 = std::chrono::minutes{8 * 60};
  const auto y2019 = wall(2019, 3, 3, 12, 0, 0, plus8);
  const auto y2020 = wall(2020, 1, 1, 0, 0, 0, plus8);
  const std::vector<DateCase> cases = {
      {R"({"format":{"tags":{"DateTimeOriginal":"2019:03:03 12:00:00"}}})", y2019},
      // Keys go by bytes: upper case sorts before lower case, whatever the file order.
      {R"({"format":{"tags":{"modify_date":"2020:01:01 00:00:00",
                             "Creation_Date":"2019:03:03 12:00:00"}}})",
       y2019},
      {R"({"format":{"tags":{"b_date":"2020:01:01 00:00:00",
                             "a_date":"unreadable"}}})",
       y2020},
      {R"({"format":{"tags":{"a_date":5,"b_date":"2019:03:03 12:00:00"}}})", y2019},
      {R"({"format":{"tags":{"UPDATED":"2019-03-03T04:00:00Z"}}})", y2019},
      // The format's tags before any stream's.
      {R"({"format":{"tags":{"z_date":"2020:01:01 00:00:00"}},
           "streams":[{"tags":{"a_date":"2019:03:03 12:00:00"}}]})",
       y2020},
      {R"({"format":{"tags":{"z_date":"bad"}},
           "streams":[{"tags":{"a_date":"2019:03:03 12:00:00"}}]})",
       y2019},
      // "creation_time" does not name a date.
      {R"({"format":{"tags":{"creation_time":"2019-03-03T04:00:00Z"}}})", std::nullopt},
      {R"({"format":{"tags":{}}})", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(photo_time_from_probe(Json::parse(c.text), shanghai), c.expected) << c.text;
  EXPECT_EQ(photo_time_from_probe(std::nullopt, shanghai), std::nullopt);
}

// ---------------------------------------------------------------------------
// Creation time

TEST(MetadataFileTimes, CreationTimeIsTheBirthTime) {
  TempDir dir;
  const auto before = std::chrono::system_clock::now();
  const auto path = dir.file("new.txt", "x");
  const auto after = std::chrono::system_clock::now();
  // The birth time as read directly from the platform, which file_creation_time is checked against
  // below.
  const auto born = platform::birth_time(path);
  ASSERT_TRUE(born) << "this file system keeps no birth time";
  // The file system's clock may be a tick coarser than the system's.
  EXPECT_GE(*born, before - 20ms);
  EXPECT_LE(*born, after + 20ms);

  const auto created = file_creation_time(path, zone("Asia/Shanghai"));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->utc_offset, 8h);
  // Subtracting the offset from the local wall clock recovers the instant, which must equal the
  // birth time truncated to microseconds.
  EXPECT_EQ(created->local.time_since_epoch() - created->utc_offset,
            std::chrono::floor<std::chrono::microseconds>(*born).time_since_epoch());

  // Links stand for their target.
  const auto link = dir.path() / "link.txt";
  std::filesystem::create_symlink(path, link);
  // The birth time of a symlink is that of the file it points to.
  EXPECT_EQ(platform::birth_time(link.string()), born);

  EXPECT_FALSE(platform::birth_time((dir.path() / "missing").string()));
  EXPECT_FALSE(file_creation_time((dir.path() / "missing").string()));
  // An empty path gives no birth time.
  EXPECT_FALSE(platform::birth_time(""));
}

}  // namespace
}  // namespace lumbra
