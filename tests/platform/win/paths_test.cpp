#include "platform/paths.h"

#include "contract/path_text.h"
#include "contract/unicode.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace lumbra::platform {
namespace {

TEST(WindowsPathText, EveryNameRoundTripsThroughValidDistinctText) {
  const struct {
    const wchar_t* native;
    const char* text;  // when the text is plain UTF-8
  } cases[] = {
      {L"C:\\clips\\A001.MOV", "C:\\clips\\A001.MOV"},
      {L"\\\\nas\\素材\\海边日落.jpg", "\\\\nas\\素材\\海边日落.jpg"},
      {L"D:/x/\U0001F305.jpg", "D:/x/\U0001F305.jpg"},  // a surrogate pair: four bytes
      {L"\xFFFD.jpg", "\xEF\xBF\xBD.jpg"},              // a real U+FFFD
      {L"\xD800.jpg", nullptr},                         // unpaired surrogates
      {L"a\xDC00", nullptr},
      {L"\xDC00\xD800.jpg", nullptr},  // a pair the wrong way round
      {L"\xD83C", nullptr},
      {L"\xF780\xF7FF.jpg", nullptr},  // the escape characters themselves
  };
  std::set<std::string> texts;
  for (const auto& c : cases) {
    const NativePath native = c.native;
    const std::string text = path_to_text(native);
    SCOPED_TRACE(text);
    EXPECT_TRUE(unicode::is_well_formed(text));
    if (c.text) {
      EXPECT_EQ(text, c.text);
    }
    EXPECT_EQ(text_to_native(text), native);
    EXPECT_TRUE(texts.insert(text).second);
  }
}

TEST(WindowsPathText, TextOfBytesNoNameHasGivesReplacementCharacters) {
  std::string text = "D:\\a";
  append_bytes_as_path_text(text, "\xFF\xC3");
  text += ".jpg";
  EXPECT_EQ(text_to_native(text), L"D:\\a\xFFFD\xFFFD.jpg");
  EXPECT_EQ(text_to_native("D:\\é"), L"D:\\\xE9");
}

}  // namespace
}  // namespace lumbra::platform
