#pragma once
// Unicode facts the naming rules need, over UTF-8 text (ICU underneath).
// Ill-formed bytes never crash anything: they count as one U+FFFD each and
// pass through case mapping unchanged.

#include <cstddef>
#include <string>
#include <string_view>

namespace lumbra::unicode {

struct Scalar {
  char32_t value;      // U+FFFD for an ill-formed sequence
  std::size_t length;  // bytes consumed, at least 1
};
// Decodes the scalar starting at byte `pos` (pos < text.size()).
Scalar decode_at(std::string_view text, std::size_t pos);
void append_utf8(std::string& out, char32_t c);

std::size_t scalar_count(std::string_view text);

// Whether the text is well-formed UTF-8 throughout.
bool is_well_formed(std::string_view text);

bool is_white_space(char32_t c);  // the White_Space property
bool is_number(char32_t c);       // General_Category Nd, Nl or No (9, Ⅻ, ² …; not 五)

std::string to_lower(std::string_view text);  // full case mapping, root locale
std::string to_upper(std::string_view text);

// The first `count` extended grapheme clusters of `text` (all of it when shorter).
std::string first_graphemes(std::string_view text, std::size_t count);

// Trims White_Space scalars from both ends.
std::string_view trim_white_space(std::string_view text);

// Trims scalars for which `drop` holds from both ends.
std::string_view trim_if(std::string_view text, bool (*drop)(char32_t));

}  // namespace lumbra::unicode
