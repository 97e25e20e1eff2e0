/*
 * Turns a vision model's phrase into a short name part, and joins the enabled parts into a file
 * name the file system will accept, recording each repair it had to make. clean_phrase trims,
 * drops surrounding quotes and lead-in phrases, cuts at the first terminator and keeps at most 20
 * graphemes. compose_name joins date, location, content and original stem with the chosen
 * separator, then removes forbidden characters, control bytes and trailing dots and spaces, and
 * guards reserved and empty names. The extension and stem helpers split the last path component at
 * its final dot, and proposed_file_name puts the lowered extension back on a composed name.
 */
#include "contract/text.h"

#include "contract/unicode.h"

#include <date/date.h>

#include <algorithm>
#include <array>

namespace lumbra {

namespace {

// Matched against the whole composed name after upper-casing, so "con" or "Com1" is caught and
// then gets a leading underscore.
constexpr std::array<std::string_view, 28> RESERVED_DEVICE_NAMES = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6",
    "COM7", "COM8", "COM9", "COM¹", "COM²", "COM³", "LPT1", "LPT2", "LPT3", "LPT4",
    "LPT5", "LPT6", "LPT7", "LPT8", "LPT9", "LPT¹", "LPT²", "LPT³"};

// Tried in table order; the search restarts from the top after each removal.
constexpr std::array<std::string_view, 13> LEAD_IN_PHRASES = {
    "这张画面显示", "这张图显示", "这段视频显示", "画面中显示", "画面显示", "这是一张", "这是一段",
    "图中显示",     "照片显示",   "图中",         "画面中",     "显示",     "拍摄的是"};

// Removed from either end whether or not they pair up: "《桥" loses its mark just as "《桥》" loses
// both.
constexpr std::array<std::string_view, 12> QUOTE_CHARS = {
    "\"", "'", "\u2018", "\u2019", "\u201C", "\u201D", "《", "》", "「", "」", "『", "』"};

// Content ends at the first of these, so "河边公园，夕阳" keeps "河边公园"; a plain space is not a
// terminator.
constexpr std::array<char32_t, 11> PHRASE_TERMINATORS = {U'\t', U'\n', U',',  U':',  U'！', U'，',
                                                         U'：', U'；', U'？', U'、', U'。'};

constexpr std::string_view FORBIDDEN_CHARS = "\"*/:<>?\\|";
// Built at compile time so strip_forbidden_chars can test each byte with one lookup.
constexpr auto FORBIDDEN_BYTE = [] {
  std::array<bool, 256> table{};
  for (const char c : FORBIDDEN_CHARS) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

constexpr std::size_t PHRASE_GRAPHEME_LIMIT = 20;

template <typename T, std::size_t N>
bool listed(const std::array<T, N>& list, const T& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Line breaks are kept out of the soft spaces, so a soft trim leaves them in place.
bool is_line_break(char32_t c) {
  return c == U'\n' || c == 0x0B || c == 0x0C || c == U'\r' || c == 0x85 || c == 0x2028 ||
         c == 0x2029;
}

bool is_soft_space(char32_t c) {
  return unicode::is_white_space(c) && !is_line_break(c);
}

std::string_view soft_trim_view(std::string_view text) {
  return unicode::trim_if(text, is_soft_space);
}

// Quotes are well-formed sequences led by an ASCII or lead byte, so a byte match
// at either end is always a whole scalar.
std::string_view strip_quotes(std::string_view text) {
  // Repeats until a pass removes nothing: for "「'x'」" the first pass takes off 「 and 」, and the
  // second takes off the two ' marks.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::string_view quote : QUOTE_CHARS) {
      if (text.starts_with(quote)) {
        text.remove_prefix(quote.size());
        changed = true;
      }
      if (text.ends_with(quote)) {
        text.remove_suffix(quote.size());
        changed = true;
      }
    }
  }
  return text;
}

std::string_view strip_lead_ins(std::string_view text) {
  for (;;) {
    // The first match in table order wins, so longer phrases listed before their prefixes (画面中显示
    // before 画面中) are removed whole; soft spaces are then trimmed and the search starts over.
    const auto match = std::find_if(LEAD_IN_PHRASES.begin(), LEAD_IN_PHRASES.end(),
                                    [&](std::string_view lead) { return text.starts_with(lead); });
    if (match == LEAD_IN_PHRASES.end()) return text;
    text = soft_trim_view(text.substr(match->size()));
  }
}

std::string_view cut_at_terminator(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    // Decoding scalar by scalar lets multi-byte terminators such as "，" match, and means a cut
    // never falls inside a character.
    const unicode::Scalar s = unicode::decode_at(text, pos);
    if (listed(PHRASE_TERMINATORS, s.value)) return text.substr(0, pos);
    pos += s.length;
  }
  return text;
}

// Position of the dot that starts the extension, or npos; a leading dot marks
// a hidden name, not an extension.
std::size_t extension_dot(std::string_view component) {
  // "clip.MOV" gives 4 and ".hidden" gives npos; "a." gives 1, which leaves an empty extension.
  const std::size_t dot = component.rfind('.');
  return dot == 0 ? std::string_view::npos : dot;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

bool remove_control_chars(std::string& name) {
  const auto old_size = name.size();
  // Bytes below 0x20 never occur inside multi-byte UTF-8, so this cannot split a character; tabs
  // go here, and newlines were already made spaces.
  std::erase_if(name, [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  return name.size() != old_size;
}

// Windows drops trailing dots and spaces itself, which would make the file
// differ from what the user approved.
bool remove_trailing_dots_spaces(std::string& name) {
  const auto keep = name.find_last_not_of(". ");
  // A name made only of dots and spaces shrinks to empty, which compose_name then turns into "_".
  const auto new_size = keep == std::string::npos ? 0 : keep + 1;
  if (new_size == name.size()) return false;
  name.resize(new_size);
  return true;
}

bool is_reserved_device_name(std::string_view name) {
  const std::string upper = unicode::to_upper(name);
  return listed(RESERVED_DEVICE_NAMES, std::string_view(upper));
}

}  // namespace

std::string soft_trim(std::string_view text) {
  return std::string(soft_trim_view(text));
}

std::string clean_phrase(std::string_view phrase) {
  std::string_view text = unicode::trim_white_space(phrase);
  text = strip_quotes(text);
  text = strip_lead_ins(text);
  text = cut_at_terminator(text);
  text = soft_trim_view(text);
  return unicode::first_graphemes(text, PHRASE_GRAPHEME_LIMIT);
}

std::string strip_forbidden_chars(std::string_view text) {
  // All nine characters and LF are ASCII, which never occurs inside a multi-byte sequence.
  // Runs between the characters taken out or replaced go in whole.
  std::string out;
  out.reserve(text.size());
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Bytes that are kept only extend the current run, which is copied when the next removed byte
    // is reached: "a:b" gives "ab", and "a\nb" gives "a b".
    if (c != '\n' && !FORBIDDEN_BYTE[static_cast<unsigned char>(c)]) continue;
    out.append(text.substr(run, i - run));
    if (c == '\n') out.push_back(' ');
    run = i + 1;
  }
  out.append(text.substr(run));
  return soft_trim(out);
}

std::string format_capture_date(const CaptureTime& time) {
  // The local time is floored to its day before formatting, so the time of day never shifts the
  // date.
  return date::format("%Y-%m-%d", date::floor<date::days>(time.local));
}

ComposedName compose_name(const NameParts& parts, const AppSettings& settings) {
  std::vector<std::string> pieces;
  // A part is added only when its setting is on and its text is not empty, so no separator is ever
  // doubled.
  if (settings.include_date && parts.date) pieces.push_back(format_capture_date(*parts.date));
  const auto add = [&](bool on, const std::string& text) {
    if (on && !text.empty()) pieces.push_back(text);
  };
  add(settings.include_location, parts.location);
  add(settings.include_content, parts.content);
  add(settings.include_original, parts.stem);

  ComposedName out;
  // Forbidden characters are stripped after joining, so a separator that is itself forbidden, such
  // as "/", disappears as well.
  std::string name = strip_forbidden_chars(join(pieces, settings.separator));
  if (remove_control_chars(name)) out.fixes.emplace_back(FIX_CONTROL_CHARS);
  if (remove_trailing_dots_spaces(name)) out.fixes.emplace_back(FIX_TRAILING_DOTS);
  // Comes after trimming, so "CON." first becomes "CON" and then "_CON".
  if (is_reserved_device_name(name)) {
    out.fixes.emplace_back(FIX_RESERVED_NAME);
    name.insert(0, "_");
  }
  if (name.empty()) {
    out.fixes.emplace_back(FIX_EMPTY_NAME);
    name = "_";
  }
  out.name = std::move(name);
  return out;
}

std::string extension_lower(std::string_view path, PathStyle style) {
  const std::string_view component = name_after_last_separator(path, style);
  const std::size_t dot = extension_dot(component);
  if (dot == std::string_view::npos) return {};
  const std::string_view ext = component.substr(dot + 1);
  // Plain ASCII, the case of nearly every file, is lowered in place; anything
  // else takes full Unicode lower-casing (a Kelvin sign lowers to an ASCII "k").
  std::string out(ext);
  for (char& c : out) {
    // A single non-ASCII byte hands the whole original extension to full lowering, and the ASCII
    // letters already lowered are discarded.
    if (static_cast<unsigned char>(c) >= 0x80) return unicode::to_lower(ext);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string file_stem(std::string_view path, PathStyle style) {
  const std::string_view component = name_after_last_separator(path, style);
  return std::string(component.substr(0, extension_dot(component)));
}

std::string proposed_file_name(std::string_view name, std::string_view path) {
  std::string out(name);
  // The extension is read with the native path style.
  const std::string ext = extension_lower(path);
  if (!ext.empty()) out += "." + ext;
  return out;
}

bool name_changed(std::string_view name, std::string_view proposed_file_name,
                  std::string_view current_file_name) {
  // Compares bytes, so a change of letter case alone counts as a change.
  return !name.empty() && proposed_file_name != current_file_name;
}

}  // namespace lumbra
