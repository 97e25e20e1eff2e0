/*
 * Tests embedded-preview extraction from TIFF-style containers. find_preview_candidate walks the
 * directories in a byte buffer and returns the offset, length, width and height of the widest
 * qualifying strip. extract_embedded_preview reads a file, runs that walk, and returns the strip
 * with its size only when the bytes pass is_standard_jpeg. Fixtures are built byte by byte with
 * TiffWriter and the raw helpers, real JPEGs come from ffmpeg once per process, and real camera
 * containers come from a fixtures folder. Together the tests fix the accepted headers, the
 * candidate rules, the visit order and tie-breaking, the limits on visits, nesting and reach,
 * memory use, and how strip data is bounded by the file.
 */
#include "media/embedded.h"

#include "tests/support/temp_dir.h"
#include "tests/support/tiff_builder.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <tuple>

namespace lumbra {
namespace {

namespace fs = std::filesystem;
using namespace std::literals;
using test::ByteOrder;
using test::TempDir;
using test::TiffEntry;
using test::TiffWriter;

// One picture from ffmpeg's test sources; empty when ffmpeg fails.
std::string ffmpeg_picture(const std::string& source, const std::string& codec) {
  TempDir t;
  const std::string out = t.str() + "/out.jpg";
  // -y overwrites the output, -frames:v 1 keeps a single frame and -f mjpeg writes a bare JPEG
  // stream; the codec argument is spliced in unquoted so the lossless picture can ask for ljpeg.
  const std::string command = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i " + source +
                              " -frames:v 1 -f mjpeg " + codec + " " + out;
  // A failing ffmpeg yields an empty string, which SetUp turns into a failed assertion instead of
  // a crash in the test body.
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream in(out, std::ios::binary);
  // The whole output file is read into memory; a missing file also gives an empty string.
  return {std::istreambuf_iterator<char>(in), {}};
}

// The preview is 1616 pixels wide to match the width the fixtures declare, while the thumbnail's
// 160 pixels fall below the 320-pixel minimum shown in CandidateRules.
struct Pictures {
  std::string preview = ffmpeg_picture("testsrc=s=1616x1080", "-q:v 5");
  std::string thumbnail = ffmpeg_picture("testsrc=s=160x120", "-q:v 5");
  // What RAW image strips hold: SOF3, after a DHT segment.
  std::string lossless = ffmpeg_picture("testsrc=s=640x480", "-c:v ljpeg");
};

const Pictures& pictures() {
  // A function-local static runs ffmpeg only on first use and lets every test share the three
  // pictures.
  static const Pictures p;
  return p;
}

class EmbeddedExtract : public ::testing::Test {
 protected:
  void SetUp() override {
    const Pictures& p = pictures();
    // A failed ASSERT in SetUp stops the test before its body runs, so no test works on empty
    // pictures.
    ASSERT_FALSE(p.preview.empty() || p.thumbnail.empty() || p.lossless.empty())
        << "ffmpeg could not make the test pictures";
  }

  std::optional<EmbeddedPreview> extract(std::string_view file) {
    // The bytes go through a real file named photo.raw, so the file-reading path of
    // extract_embedded_preview is exercised as well as the walk.
    return extract_embedded_preview(dir_.file("photo.raw", file));
  }

  TempDir dir_;
};

std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t, std::uint32_t>> walk(
    std::string_view bytes) {
  // The candidate is flattened into a tuple so tests can compare offset, length, width and height
  // with std::get.
  const auto c = find_preview_candidate(bytes);
  if (!c) return std::nullopt;
  return std::tuple{c->offset, c->length, c->width, c->height};
}

// A first directory holding only a sub-directory list.
std::string with_sub_dirs(TiffWriter& w, std::vector<std::uint32_t> subs, std::uint32_t next = 0) {
  // Tag 330 carries the list of sub-directory offsets; the optional next offset becomes this
  // directory's link in the top-level chain.
  w.set_first_dir(w.dir({TiffEntry::longs(330, std::move(subs))}, next));
  return w.bytes();
}

TEST_F(EmbeddedExtract, SubDirectoryPreviewComesBackByteForByteInEveryContainerForm) {
  // Four containers: both byte orders, each with both magic values the walk accepts.
  const struct {
    ByteOrder order;
    std::uint16_t magic;
  } cases[] = {{ByteOrder::Little, 42},
               {ByteOrder::Big, 42},
               {ByteOrder::Little, 0x4F52},
               {ByteOrder::Big, 0x4F52}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "big-endian " << (c.order == ByteOrder::Big) << " magic " << c.magic);
    test::RawFixtureOptions options;
    options.order = c.order;
    options.magic = c.magic;
    // A JPEG thumbnail too, so only its width keeps it out.
    options.thumbnail = pictures().thumbnail;
    options.date_time = "2021:07:04 18:30:00";
    // Whatever the header form, the returned bytes must equal the preview exactly, with the
    // declared 1616x1080 size.
    const auto got = extract(test::raw_with_preview(pictures().preview, 1616, 1080, options));
    ASSERT_TRUE(got.has_value());
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing both multi-kilobyte
    // pictures.
    EXPECT_TRUE(got->jpeg == pictures().preview);
    EXPECT_EQ(got->width, 1616u);
    EXPECT_EQ(got->height, 1080u);
  }
}

TEST(EmbeddedWalk, ContainerTest) {
  // The walk never checks the strip contents, so 3000 filler bytes are enough, and 3000 clears the
  // 2000-byte minimum.
  const std::string little = test::raw_with_preview(std::string(3000, 'x'), 1616, 1080);
  test::RawFixtureOptions big_options;
  big_options.order = ByteOrder::Big;
  const std::string big = test::raw_with_preview(std::string(3000, 'x'), 1616, 1080, big_options);
  const struct {
    const std::string* file;
    std::string_view header;
    bool found;
  } cases[] = {
      {&little, "II*\0"sv, true},  {&little, "IIRO"sv, true},
      {&big, "MM\0*"sv, true},     {&big, "MMOR"sv, true},
      {&little, "II\0*"sv, false}, {&big, "MM*\0"sv, false},
      {&little, "IM*\0"sv, false}, {&big, "MI\0*"sv, false},
      {&little, "ii*\0"sv, false}, {&little, "II+\0"sv, false},
      {&little, "IIU\0"sv, false}, {&little, "\xFF\xD8\xFF\xE0"sv, false},
  };
  for (const auto& c : cases) {
    std::string bytes = *c.file;
    // Only the first four bytes change, so the header must agree with the order the rest of the
    // file was written in: a little-endian file under a big-endian marker fails, as do mixed,
    // lowercase, other-magic and JPEG headers.
    bytes.replace(0, 4, c.header);
    EXPECT_EQ(walk(bytes).has_value(), c.found) << testing::PrintToString(c.header);
  }
  // An empty buffer, a bare header, and a header whose first offset 8 points at the end of the
  // buffer must all give nothing.
  for (const std::string_view tiny : {""sv, "II*\0"sv, "II*\0\x08\0\0\0"sv})
    EXPECT_FALSE(walk(tiny)) << tiny.size() << " bytes";
}

TEST_F(EmbeddedExtract, FilesThatAreNotContainersFail) {
  // A bare JPEG, an empty file, a missing path and a directory path all fail rather than throw.
  EXPECT_FALSE(extract(pictures().preview));
  EXPECT_FALSE(extract(""));
  // Shorter than the 8-byte header.
  EXPECT_FALSE(extract("II*\0\x08\0\0"sv));
  EXPECT_FALSE(extract_embedded_preview(dir_.str() + "/missing.nef"));
  EXPECT_FALSE(extract_embedded_preview(dir_.dir("folder.nef")));
}

TEST(EmbeddedWalk, CandidateRules) {
  using E = TiffEntry;
  // Extras go after the defaults, so a repeated tag must override the earlier one; otherwise width
  // 319 would still pass on the default 1616.
  const auto image = [](std::vector<E> extra) {
    std::vector<E> entries = test::image_entries(1616, 1080, 6, 0x1000, 5000);
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  };
  // Builds the byte-count tag 279 with any TIFF type, so the cases can test which value types the
  // walk reads.
  const auto counts = [](std::uint16_t type, std::vector<std::uint32_t> values) {
    return E{279, type, std::move(values)};
  };
  const struct {
    const char* name;
    std::vector<E> entries;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> found;  // offset, length
  } cases[] = {
      {"plain preview", image({}), {{0x1000, 5000}}},
      {"compression 7", image({E::shorts(259, {7})}), {{0x1000, 5000}}},
      {"width 320", image({E::shorts(256, {320})}), {{0x1000, 5000}}},
      {"width 319", image({E::shorts(256, {319})}), std::nullopt},
      {"width as RATIONAL", image({E::rational(256, 1616, 1)}), std::nullopt},
      {"compression 1", image({E::shorts(259, {1})}), std::nullopt},
      {"compression 34892", image({E::shorts(259, {34892})}), std::nullopt},
      {"compression as LONG", image({E::longs(259, {6})}), {{0x1000, 5000}}},
      {"compression as RATIONAL", image({E::rational(259, 6, 1)}), std::nullopt},
      {"no compression tag",
       {E::longs(256, {1616}), E::longs(273, {0x1000}), E::longs(279, {5000})},
       std::nullopt},
      {"no strip offsets",
       {E::longs(256, {1616}), E::shorts(259, {6}), E::longs(279, {5000})},
       std::nullopt},
      {"no byte counts",
       {E::longs(256, {1616}), E::shorts(259, {6}), E::longs(273, {0x1000})},
       std::nullopt},
      {"1999 bytes", image({E::longs(279, {1999})}), std::nullopt},
      {"two strips add up, first offset used",
       image({E::shorts(273, {0x2000, 0x3000}), E::shorts(279, {1000, 1000})}),
       {{0x2000, 2000}}},
      {"BYTE counts out of line",
       image({counts(1, std::vector<std::uint32_t>(10, 250))}),
       {{0x1000, 2500}}},
      {"at most 4096 counts",
       image({counts(4, std::vector<std::uint32_t>(5000, 1))}),
       {{0x1000, 4096}}},
      {"counts as RATIONAL", image({counts(5, {5000, 1})}), std::nullopt},
      {"counts past the end", image({E{279, 4, {3000, 3000}, 2, 0xFFFFFFF0}}), std::nullopt},
      {"JPEG interchange tags only",
       {E::longs(256, {1616}), E::shorts(259, {6}), E::longs(513, {0x1000}), E::longs(514, {5000})},
       std::nullopt},
  };
  for (const auto& c : cases) {
    TiffWriter w;
    // Each case sits in a sub-directory, so every rule is checked on the sub-directory path of the
    // walk.
    const std::string bytes = with_sub_dirs(w, {w.dir(c.entries)});
    const auto got = walk(bytes);
    // ASSERT stops the case on a mismatch, so c.found is dereferenced below only when it holds a
    // value.
    ASSERT_EQ(got.has_value(), c.found.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(std::get<0>(*got), c.found->first) << c.name;
      EXPECT_EQ(std::get<1>(*got), c.found->second) << c.name;
    }
  }
}

TEST(EmbeddedWalk, ArraysStopAtTheEndOfTheBuffer) {
  // Written last, so the counts are the final bytes: a count of 1000 finds three.
  TiffWriter w;
  auto entries = test::image_entries(1616, 1080, 6, 0x1000, 0);
  // This entry declares 1000 counts but only three values are written and they end the file, so
  // the read stops at the buffer end: 3 × 900 = 2700.
  entries.back() = TiffEntry{279, 4, {900, 900, 900}, 1000};
  w.set_first_dir(w.dir(entries));
  const auto got = walk(w.bytes());
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<1>(*got), 2700u);

  // Every shorter buffer either still holds the whole preview or gives nothing.
  const std::string full = w.bytes();
  // Every truncated copy must either give nothing or a length no larger than the full 2700, and
  // must not read past its shorter view.
  for (std::size_t n = 0; n < full.size(); ++n) {
    const auto part = walk(std::string_view(full).substr(0, n));
    if (part) {
      EXPECT_LE(std::get<1>(*part), 2700u) << n;
    }
  }
}

TEST(EmbeddedWalk, WidestWinsAndTiesKeepTheFirstVisited) {
  const auto a = test::image_entries(1616, 1080, 6, 0xA000, 5000);
  const auto b = test::image_entries(1616, 1080, 6, 0xB000, 5000);
  const auto wide_b = test::image_entries(4000, 3000, 6, 0xB000, 5000);
  const struct {
    const char* name;
    std::function<std::string(TiffWriter&)> build;
    std::uint64_t offset;
  } cases[] = {
      {"chain: first directory before its link",
       [&](TiffWriter& w) {
         // b is written first so a can link to it; both are 1616 wide, so the tie goes to a,
         // visited first.
         w.set_first_dir(w.dir(a, w.dir(b)));
         return w.bytes();
       },
       0xA000},
      {"sub-directories: the last listed is visited first",
       [&](TiffWriter& w) {
         // b, listed last, is visited first and keeps the tie.
         return with_sub_dirs(w, {w.dir(a), w.dir(b)});
       },
       0xB000},
      {"two lists in one directory: the last one's values are visited first",
       [&](TiffWriter& w) {
         const auto list_a = TiffEntry::longs(330, {w.dir(a)});
         const auto list_b = TiffEntry::longs(330, {w.dir(b)});
         w.set_first_dir(w.dir({list_a, list_b}));
         return w.bytes();
       },
       0xB000},
      {"the next directory is visited before the sub-directories",
       [&](TiffWriter& w) { return with_sub_dirs(w, {w.dir(a)}, w.dir(b)); }, 0xB000},
      {"a wider preview visited later replaces",
       [&](TiffWriter& w) {
         // wide_b is 4000 wide, so reaching it after a replaces a.
         w.set_first_dir(w.dir(a, w.dir(wide_b)));
         return w.bytes();
       },
       0xB000},
      {"a narrower one visited later does not",
       [&](TiffWriter& w) {
         // The next directory wide_b is visited before the listed a and b, and neither is wider,
         // so its 0xB000 stays.
         return with_sub_dirs(w, {w.dir(a), w.dir(b)}, w.dir(wide_b));
       },
       0xB000},
  };
  for (const auto& c : cases) {
    TiffWriter w;
    const auto got = walk(c.build(w));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(std::get<0>(*got), c.offset) << c.name;
  }
}

// A chain of `length` empty directories with the preview in place `at` (from 1).
std::string chain_with_preview_at(int length, int at) {
  TiffWriter w;
  std::uint32_t next = 0;
  // Directories are written from last to first so each one's next offset is already known; only
  // number `at` gets preview entries.
  for (int i = length; i >= 1; --i) {
    const auto entries =
        i == at ? test::image_entries(1616, 1080, 6, 0x1000, 5000) : std::vector<TiffEntry>{};
    next = w.dir(entries, next);
  }
  w.set_first_dir(next);
  return w.bytes();
}

TEST(EmbeddedWalk, AtMost64DirectoriesAreVisited) {
  // The preview 64th in the chain is found, 65th is not.
  EXPECT_TRUE(walk(chain_with_preview_at(70, 64)));
  EXPECT_FALSE(walk(chain_with_preview_at(70, 65)));

  // Loops end at the limit; what was seen on the way still counts.
  TiffWriter self;
  // end() is where the next directory will be written, so this directory links to itself.
  const std::uint32_t at = self.end();
  self.set_first_dir(self.dir(test::image_entries(1616, 1080, 6, 0x1000, 5000), at));
  EXPECT_TRUE(walk(self.bytes()));
  TiffWriter pair;
  const std::uint32_t first = pair.dir({});
  // Two directories linked to each other form a loop of length two.
  pair.set_next(first, pair.dir(test::image_entries(1616, 1080, 6, 0x1000, 5000), first));
  pair.set_first_dir(first);
  EXPECT_TRUE(walk(pair.bytes()));

  // The preview listed first is visited last: after 62 other offsets it is the
  // 64th directory, after 63 it is not reached. 0 and 0xFFFFFFFF are not
  // offsets and use up no visits.
  const auto listed_before = [](std::uint32_t filler, std::size_t fillers) {
    TiffWriter w;
    std::vector<std::uint32_t> subs{w.dir(test::image_entries(1616, 1080, 6, 0x1000, 5000))};
    // The preview offset stays first and the fillers follow it, so with last-listed-first order
    // every filler is visited before the preview.
    subs.resize(1 + fillers, filler);
    return walk(with_sub_dirs(w, subs)).has_value();
  };
  // With 62 fillers, the first directory plus the fillers make 63 visits and the preview is the
  // 64th.
  EXPECT_TRUE(listed_before(0xFFFFFFFE, 62));
  EXPECT_FALSE(listed_before(0xFFFFFFFE, 63));
  EXPECT_TRUE(listed_before(0, 80));
  EXPECT_TRUE(listed_before(0xFFFFFFFF, 80));
}

TEST(EmbeddedWalk, RepeatedListsCostNoMemory) {
  // A preview directory listing itself 4096 times in each of 20000 entries:
  // taken literally, every visit down to depth 3 would queue 82 million offsets.
  TiffWriter w;
  // 4096 copies of the preview directory's offset are written at the end, and the directory starts
  // right after them.
  const std::uint32_t list = w.end();
  const std::uint32_t dir = list + 4 * 4096;
  for (std::uint32_t i = 0; i < 4096; ++i) w.put_u32(list + 4 * i, dir);
  std::vector<TiffEntry> entries = test::image_entries(1616, 1080, 6, 0x1000, 5000);
  // Every added entry is a tag-330 list of 4096 LONGs pointing at that block: 20000 × 4096 is
  // about 82 million offsets per visit.
  entries.resize(20000, TiffEntry{330, test::kTiffLong, {}, 4096, list});
  // Confirms the directory landed where the offset list points, so each list really names this
  // directory.
  ASSERT_EQ(w.dir(entries), dir);
  w.set_first_dir(dir);

  // Walked in a copy of this program that has 64 MiB to spare: the offsets
  // taken literally need several times as much, and the copy dies of it.
  const std::string bytes = w.bytes();
  // The threadsafe style re-runs the test binary for the child, so the address-space limit applies
  // to a fresh process only.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child caps its address space at its current size plus 64 MiB, exits 2 if the cap cannot be
  // set, and exits 0 only if the walk still finds the preview at 0x1000.
  EXPECT_EXIT(
      {
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlimit limit{};
        ::getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (64u << 20);
        if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
        const auto got = walk(bytes);
        std::_Exit(got && std::get<0>(*got) == 0x1000u ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(EmbeddedWalk, NestingAndLinkLimits) {
  // Sub-directory lists are read down to depth 3, so depth 4 is the deepest reached.
  const auto nested_at = [](int depth) {
    TiffWriter w;
    std::uint32_t inner = w.dir(test::image_entries(1616, 1080, 6, 0x1000, 5000));
    // Each pass wraps the current directory in a new one listing it under tag 330, giving `depth`
    // levels above the preview.
    for (int d = depth - 1; d >= 0; --d) inner = w.dir({TiffEntry::longs(330, {inner})});
    w.set_first_dir(inner);
    return walk(w.bytes());
  };
  EXPECT_TRUE(nested_at(1));
  EXPECT_TRUE(nested_at(4));
  EXPECT_FALSE(nested_at(5));

  // Links are followed along the top-level chain only.
  TiffWriter w;
  const std::uint32_t preview = w.dir(test::image_entries(1616, 1080, 6, 0x1000, 5000));
  // The preview is only the next link of a sub-directory, which is not followed, so nothing is
  // found.
  EXPECT_FALSE(walk(with_sub_dirs(w, {w.dir({}, preview)})));
  TiffWriter top;
  const std::uint32_t second =
      top.dir({}, top.dir(test::image_entries(1616, 1080, 6, 0x1000, 5000)));
  top.set_first_dir(top.dir({}, second));
  EXPECT_TRUE(walk(top.bytes()));
}

// One preview directory whose strip is `data`, written after it, declared `length` long.
std::string preview_file(std::string_view data, std::uint32_t length, std::uint32_t compression = 6,
                         std::int64_t offset_shift = 0) {
  TiffWriter w;
  // The directory is written with strip offset 0, then patched once the data's position is known,
  // shifted by offset_shift.
  const std::uint32_t dir = w.dir(test::image_entries(1616, 1080, compression, 0, length));
  w.set_first_dir(dir);
  const std::uint32_t at = w.append(data);
  w.set_entry_value(dir, 273, static_cast<std::uint32_t>(at + offset_shift));
  return w.bytes();
}

TEST_F(EmbeddedExtract, PreviewIsBoundedByTheFile) {
  const std::string& jpeg = pictures().preview;
  const auto size = static_cast<std::uint32_t>(jpeg.size());

  // A length running past the end gives what the file holds.
  const auto rest = extract(preview_file(jpeg, size + 100000));
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->jpeg == jpeg);

  const auto start = jpeg.substr(0, 2000);
  // 2000 held bytes suffice though 5000 are declared, while 1999 do not: the minimum counts what
  // the file holds.
  EXPECT_TRUE(extract(preview_file(start, 5000)));
  EXPECT_FALSE(extract(preview_file(jpeg.substr(0, 1999), 5000)));

  // Offsets at or past the end of the file.
  EXPECT_FALSE(extract(preview_file(start, 2000, 6, 2000)));
  EXPECT_FALSE(extract(preview_file(start, 2000, 6, 100000)));
  // Puts the offset near the top of the 32-bit range, so offset plus length reaches past 4 GiB.
  EXPECT_FALSE(extract(preview_file(start, 2000, 6, 0xFFFFFFFFll - 2000 - 200)));

  // Strips that are not a standard JPEG.
  EXPECT_FALSE(extract(preview_file(std::string(4000, '\0'), 4000)));
  // The lossless strip under compression 7 with an all-ones length is clamped to the file, then
  // fails the JPEG test.
  EXPECT_FALSE(extract(preview_file(pictures().lossless, 0xFFFFFFFF, 7)));
}

TEST_F(EmbeddedExtract, WidestDirectoryDecidesEvenWhenItIsTheRawImage) {
  const auto with_raw_image = [&](std::uint32_t raw_width) {
    TiffWriter w;
    const std::string& jpeg = pictures().preview;
    const std::string& raw = pictures().lossless;
    // The preview directory is listed first and so visited after the raw-image directory.
    const auto preview = w.dir(test::image_entries(1616, 1080, 6, w.append(jpeg),
                                                   static_cast<std::uint32_t>(jpeg.size())));
    const auto image = w.dir(test::image_entries(raw_width, 4000, 7, w.append(raw),
                                                 static_cast<std::uint32_t>(raw.size())));
    return extract(with_sub_dirs(w, {preview, image}));
  };
  // At 640 the raw image is narrower than the 1616 preview, so the preview wins.
  const auto narrow = with_raw_image(640);
  ASSERT_TRUE(narrow);
  EXPECT_TRUE(narrow->jpeg == pictures().preview);
  // No second choice: the lossless strip fails the JPEG test and so does the file.
  EXPECT_FALSE(with_raw_image(6000));
}

TEST_F(EmbeddedExtract, OnlyTheFirst4MiBHoldDirectories) {
  // 4 MiB exactly, 4 × 1024 × 1024 bytes.
  constexpr std::uint32_t kFourMiB = 4194304;
  const std::string& jpeg = pictures().preview;
  const auto size = static_cast<std::uint32_t>(jpeg.size());

  // Preview data beyond 4 MiB is read from the file.
  TiffWriter far_data;
  // Strip data starting 16 bytes past 4 MiB must still be read.
  const auto dir = far_data.dir(test::image_entries(1616, 1080, 6, kFourMiB + 16, size));
  far_data.set_first_dir(dir);
  far_data.put(kFourMiB + 16, jpeg);
  const auto got = extract(far_data.bytes());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->jpeg == jpeg);

  // A directory beyond 4 MiB is not seen.
  TiffWriter far_dir;
  // The sub-directory list holds a placeholder 0, which is not an offset, and is patched below.
  const auto first = far_dir.dir({TiffEntry::longs(330, {0})});
  far_dir.set_first_dir(first);
  // Padding the file to 4 MiB puts the next directory at or beyond that point.
  far_dir.put(kFourMiB - 2, std::string(2, '\0'));
  const auto preview = far_dir.dir(test::image_entries(1616, 1080, 6, far_dir.append(jpeg), size));
  far_dir.set_entry_value(first, 330, preview);
  EXPECT_FALSE(extract(far_dir.bytes()));
}

// Each group below checks one branch of the marker walk: which frame markers pass, what is
// skipped, and the answer given when a length is unusable or the data ends.
TEST(IsStandardJpeg, MarkerWalk) {
  const struct {
    std::string_view bytes;
    bool standard;
  } cases[] = {
      {""sv, false},
      {"\xFF\xD8\xFF"sv, false},
      {"\xFF\xD9\xFF\xC0"sv, false},
      {"\xFF\xD8\xFF\xC0"sv, true},
      {"\xFF\xD8\xFF\xC1"sv, true},
      {"\xFF\xD8\xFF\xC2"sv, true},
      {"\xFF\xD8\xFF\xCD"sv, true},
      {"\xFF\xD8\xFF\xC3"sv, false},
      {"\xFF\xD8\xFF\xC7"sv, false},
      {"\xFF\xD8\xFF\xCB"sv, false},
      {"\xFF\xD8\xFF\xCF"sv, false},
      {"\xFF\xD8\xFF\xDA\xFF\xC3"sv, true},
      {"\xFF\xD8\xFF\xD9\xFF\xC3"sv, true},
      // Fill bytes, restart markers and stray bytes before the frame.
      {"\xFF\xD8\xFF\xFF\xC3"sv, false},
      {"\xFF\xD8\xFF\xFF\xFF\xC3"sv, false},
      {"\xFF\xD8\xFF\xD0\xFF\xC3"sv, false},
      {"\xFF\xD8\xFF\xD8\xFF\xC3"sv, false},
      {"\xFF\xD8\xFF\x01\xFF\xC3"sv, false},
      {"\xFF\xD8\x00\x12\xFF\xC3"sv, false},
      // Segments, tables included, are skipped by their length.
      {"\xFF\xD8\xFF\xE1\x00\x04\xFF\xC0\xFF\xC3"sv, false},
      {"\xFF\xD8\xFF\xC4\x00\x02\xFF\xC3"sv, false},
      {"\xFF\xD8\xFF\xC8\x00\x02\xFF\xC3"sv, false},
      {"\xFF\xD8\xFF\xCC\x00\x02\xFF\xC3"sv, false},
      // Lengths that are missing, too small or run off the end.
      {"\xFF\xD8\xFF\xE0\x00"sv, true},
      {"\xFF\xD8\xFF\xE0\x00\x01\xFF\xC3"sv, true},
      {"\xFF\xD8\xFF\xE0\x00\x00\xFF\xC3"sv, true},
      {"\xFF\xD8\xFF\xE0\x00\x10\xFF\xC3"sv, true},
      // Nothing left to read after the last byte.
      {"\xFF\xD8\x00\xFF"sv, true},
  };
  // PrintToString shows the bytes escaped, so a failing case is readable.
  for (const auto& c : cases)
    EXPECT_EQ(is_standard_jpeg(c.bytes), c.standard) << testing::PrintToString(c.bytes);
}

TEST_F(EmbeddedExtract, RealJpegsFromFfmpeg) {
  // Real baseline output from ffmpeg passes, and the lossless ljpeg picture fails, as in the
  // synthetic cases.
  EXPECT_TRUE(is_standard_jpeg(pictures().preview));
  EXPECT_TRUE(is_standard_jpeg(pictures().thumbnail));
  EXPECT_FALSE(is_standard_jpeg(pictures().lossless));
}

// Real cameras' containers, image data mostly stripped: the walk must hold up
// and anything it returns must be a usable preview.
TEST(EmbeddedCameraSamples, WalkRealContainers) {
  // LUMBRA_FIXTURES_DIR comes from the build; a missing folder fails the test instead of passing
  // with nothing walked.
  const fs::path samples = std::filesystem::path(LUMBRA_FIXTURES_DIR) / "camera-samples";
  ASSERT_TRUE(fs::is_directory(samples)) << samples;
  int walked = 0;
  for (const auto& entry : fs::directory_iterator(samples)) {
    const std::string path = entry.path().string();
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    // The walk runs on the bytes in memory and the extractor on the path, so both entry points see
    // each sample.
    const auto candidate = find_preview_candidate(bytes);
    const auto preview = extract_embedded_preview(path);
    std::ostringstream line;
    line << entry.path().filename().string() << ": ";
    if (candidate)
      line << "candidate " << candidate->width << "x" << candidate->height << " at "
           << candidate->offset << " (" << candidate->length << " bytes), ";
    line << (preview ? "preview" : "no preview");
    // Each sample's outcome is recorded as a test property, so the results appear in the test
    // report even when every check passes.
    RecordProperty(entry.path().filename().string(), line.str());
    if (preview) {
      // A preview must come from a candidate and meet the same rules as the synthetic fixtures: at
      // least 320 wide, a standard JPEG, at least 2000 bytes.
      ASSERT_TRUE(candidate) << line.str();
      EXPECT_GE(preview->width, 320u) << line.str();
      EXPECT_TRUE(is_standard_jpeg(preview->jpeg)) << line.str();
      EXPECT_GE(preview->jpeg.size(), 2000u) << line.str();
    }
    ++walked;
  }
  // An empty samples folder would otherwise pass unnoticed.
  EXPECT_GT(walked, 0);
}

}  // namespace
}  // namespace lumbra
