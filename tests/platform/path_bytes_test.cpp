#include "platform/paths.h"

#include "contract/json.h"
#include "contract/unicode.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace lumbra::platform {
namespace {

// Names as the file system may hold them; the ones marked kept are texts already.
const struct {
  const char* bytes;
  bool kept;
} NAMES[] = {
    {"clip.mp4", true},
    {"海边日落.jpg", true},
    {"\xF0\x9F\x8C\x85.jpg", true},                      // four-byte UTF-8
    {"\xEF\xBF\xBD.jpg", true},                          // a real U+FFFD
    {"x\\y.jpg", true},                                  // "\" is an ordinary byte
    {"\xBA\xA3\xB1\xDF\xC8\xD5\xC2\xE4.jpg", false},     // GBK
    {"\xBA\xA3\xB1\xDF\xC8\xD5\xB3\xF6.jpg", false},     // GBK, last character differs
    {"caf\xE9.jpg", false},                              // Latin-1
    {"\x80\xBF\xFF\xFE.jpg", false},                     // lone continuation and never-valid bytes
    {"\xC0\x80.jpg", false},                             // overlong NUL
    {"\xED\xA0\x80.jpg", false},                         // an encoded surrogate
    {"\xF4\x90\x80\x80.jpg", false},                     // above U+10FFFF
    {"\xE6\x97.jpg", false},                             // a cut three-byte sequence
    {"end\xE6\x97", false},                              // cut at the very end
    {"\xEF\x9E\x80\xEF\x9F\xBF.jpg", false},             // real U+F780 U+F7FF: escaped too
    {"\xEF\x9E\x80\xEF\x9F\xBF\x80.jpg", false},
};

TEST(PathBytes, EveryNameRoundTripsThroughValidDistinctText) {
  std::set<std::string> texts;
  for (const auto& n : NAMES) {
    const std::string native = n.bytes;
    const std::string text = path_to_text(native);
    EXPECT_TRUE(unicode::is_well_formed(text)) << native;
    EXPECT_EQ(text == native, n.kept) << native;
    EXPECT_EQ(text_to_native(text), native) << native;
    EXPECT_EQ(text_to_path(text).native(), native) << native;
    // The text survives JSON unchanged.
    const auto parsed = read_json(dump_compact(Json(text)), true);
    ASSERT_TRUE(parsed.value) << native;
    EXPECT_EQ(parsed.value->get<std::string>(), text) << native;
    EXPECT_TRUE(texts.insert(text).second) << "two names share the text " << text;
  }
  // Appending keeps what is already there and converts only the new part.
  std::string joined = "/folder/";
  append_path_text(joined, "caf\xE9.jpg");
  EXPECT_EQ(joined, "/folder/" + path_to_text("caf\xE9.jpg"));
}

TEST(PathBytes, TextsWithoutEscapesGoToTheSystemAsTheyAre) {
  NativePath scratch;
  // Full-width brackets begin with the escapes' first byte and are no escape.
  const std::string plain = "/相册/（海边）.jpg";
  EXPECT_EQ(&native_path_of(plain, scratch), &plain);
  EXPECT_TRUE(scratch.empty());
  for (const auto& name : NAMES) {
    SCOPED_TRACE(name.bytes);
    std::string text;
    append_bytes_as_path_text(text, name.bytes);
    EXPECT_EQ(native_path_of(text, scratch), name.bytes);
    EXPECT_EQ(&native_path_of(text, scratch) == &text, name.kept);
  }
}

TEST(PathBytes, RealFilesAreReachedByTheirTexts) {
  test::TempDir t;
  for (const auto& n : NAMES) {
    const std::string native = t.str() + "/" + n.bytes;
    test::TempDir::write(native, n.bytes);
    std::ifstream in(text_to_path(path_to_text(native)), std::ios::binary);
    ASSERT_TRUE(in) << native;
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), n.bytes);
  }
}

}  // namespace
}  // namespace lumbra::platform
