#include "contract/unicode.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/localpointer.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>

namespace lumbra::unicode {

Scalar decode_at(std::string_view text, std::size_t pos) {
  // A window of at most four bytes keeps ICU's 32-bit indices safe on any size.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data() + pos);
  const auto window = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - pos, 4));
  std::int32_t used = 0;
  UChar32 c = 0;
  U8_NEXT_OR_FFFD(bytes, used, window, c);
  return {static_cast<char32_t>(c), static_cast<std::size_t>(used)};
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  std::uint8_t buffer[4];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(c));
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += decode_at(text, pos).length) ++count;
  return count;
}

bool is_well_formed(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Scalar s = decode_at(text, i);
    // U+FFFD itself is three bytes; a replaced sequence is shorter or not EF BF BD.
    if (s.value == 0xFFFD && text.substr(i, 3) != "\xEF\xBF\xBD") return false;
    i += s.length;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_number(char32_t c) {
  // Not the Numeric_Type: ideographs such as 三 and 百 carry one, yet they are letters.
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

namespace {

using CaseMapper = void (*)(const char*, std::uint32_t, icu::StringPiece, icu::ByteSink&,
                            icu::Edits*, UErrorCode&);

std::string map_case(std::string_view text, CaseMapper mapper) {
  if (text.size() > INT32_MAX) return std::string(text);
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // Root locale: names must not change with the user's language (no Turkish dotless i).
  mapper("", 0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), sink,
         nullptr, status);
  return U_SUCCESS(status) ? out : std::string(text);
}

// Fallback for the grapheme cut when ICU cannot give a break iterator.
std::size_t end_of_scalars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count && pos < text.size(); ++i) pos += decode_at(text, pos).length;
  return pos;
}

}  // namespace

std::string to_lower(std::string_view text) {
  return map_case(text, icu::CaseMap::utf8ToLower);
}

std::string to_upper(std::string_view text) {
  return map_case(text, icu::CaseMap::utf8ToUpper);
}

std::string first_graphemes(std::string_view text, std::size_t count) {
  // A cluster holds at least one scalar, so short texts need no break iterator.
  if (scalar_count(text) <= count) return std::string(text);
  if (text.size() > INT32_MAX) return std::string(text.substr(0, end_of_scalars(text, count)));

  UErrorCode status = U_ZERO_ERROR;
  icu::LocalUTextPointer utext(
      utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
  // Break iterators are not thread-safe, so each call opens its own.
  icu::LocalUBreakIteratorPointer breaks(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
  if (U_SUCCESS(status)) ubrk_setUText(breaks.getAlias(), utext.getAlias(), &status);
  if (U_FAILURE(status)) return std::string(text.substr(0, end_of_scalars(text, count)));

  std::size_t end = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::int32_t next = ubrk_next(breaks.getAlias());
    if (next == UBRK_DONE) return std::string(text);
    end = static_cast<std::size_t>(next);
  }
  return std::string(text.substr(0, end));
}

std::string_view trim_if(std::string_view text, bool (*drop)(char32_t)) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Scalar s = decode_at(text, begin);
    if (!drop(s.value)) break;
    begin += s.length;
  }
  // An ASCII byte is never part of a longer sequence: a kept one at the end settles it.
  if (begin < text.size()) {
    const auto last = static_cast<unsigned char>(text.back());
    if (last < 0x80 && !drop(last)) return text.substr(begin);
  }
  // Scan forwards so ill-formed bytes split the same way as everywhere else.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    const Scalar s = decode_at(text, pos);
    pos += s.length;
    if (!drop(s.value)) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_if(text, is_white_space);
}

}  // namespace lumbra::unicode
