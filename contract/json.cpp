#include "contract/json.h"

#include "contract/unicode.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace lumbra {

std::string dump_compact(const Json& value) {
  // Invalid UTF-8 cannot reach here in normal use (paths are converted first);
  // replacing keeps an unexpected byte from aborting an answer.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace {

bool starts_with_bom(std::string_view text) {
  return text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
         static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF;
}

// nlohmann prefixes "[json.exception.parse_error.101] "; the rest is the description.
std::string description_of(const std::exception& e) {
  std::string what = e.what();
  const auto pos = what.find("] ");
  return pos == std::string::npos ? what : what.substr(pos + 2);
}

// The reader's description when the text opens more than JSON_MAX_DEPTH
// containers at once. Checked before parsing, so nothing deeper is ever built.
std::optional<std::string> nesting_error(std::string_view text) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        // Brackets inside strings do not nest; jump over the string at once.
        for (i = text.find_first_of("\\\"", i + 1); i < text.size() && text[i] == '\\';
             i = text.find_first_of("\\\"", i + 2)) {
        }
        if (i >= text.size()) return std::nullopt;  // unterminated: the parser says so
        break;
      case '[':
      case '{':
        if (++depth > JSON_MAX_DEPTH) {
          const auto line = std::count(text.begin(), text.begin() + i, '\n');
          const auto line_start = text.rfind('\n', i);
          const auto column = line_start == std::string_view::npos ? i + 1 : i - line_start;
          return fmt::format("parse error at line {}, column {}: nested deeper than {} levels",
                             line + 1, column, JSON_MAX_DEPTH);
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

struct DuplicateKey {
  std::string key;
};

}  // namespace

JsonReadResult read_json(std::string_view text, bool reject_duplicate_keys) {
  JsonReadResult result;
  if (starts_with_bom(text)) {
    result.error = "unexpected byte-order mark at line 1 column 1";
    return result;
  }
  if (auto deep = nesting_error(text)) {
    result.error = std::move(*deep);
    return result;
  }
  // One key set per open container; arrays get an empty placeholder so the
  // depth of the stack always matches the nesting.
  std::vector<std::vector<std::string>> open_keys;
  Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        open_keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!open_keys.empty()) open_keys.pop_back();
        break;
      case Json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        auto& seen = open_keys.back();
        for (const auto& k : seen)
          if (k == key) throw DuplicateKey{key};
        seen.push_back(std::move(key));
        break;
      }
      case Json::parse_event_t::value:
        break;
    }
    return true;
  };
  try {
    if (reject_duplicate_keys)
      result.value = Json::parse(text.begin(), text.end(), check, true, false);
    else
      result.value = Json::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const DuplicateKey& dup) {
    result.error = fmt::format("duplicate field `{}`", dup.key);
  } catch (const Json::exception& e) {
    // Syntax errors, and numbers too large to hold (1e999), alike.
    result.error = description_of(e);
  }
  if (!result.error.empty()) result.value.reset();
  return result;
}

SortedJsonReadResult read_json_sorted(std::string_view text) {
  SortedJsonReadResult result;
  if (starts_with_bom(text)) {
    result.error = "unexpected byte-order mark at line 1 column 1";
    return result;
  }
  if (auto deep = nesting_error(text)) {
    result.error = std::move(*deep);
    return result;
  }
  try {
    result.value = nlohmann::json::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const nlohmann::json::exception& e) {
    result.error = description_of(e);
  }
  return result;
}

// Appends `text` as a JSON string, escaped exactly as dump_compact escapes it.
void append_quoted(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const auto scalar = unicode::decode_at(text, i);
      unicode::append_utf8(out, scalar.value);  // ill-formed bytes become U+FFFD
      i += scalar.length;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

std::string dump_pretty_texts(const std::vector<TextPair>& pairs) {
  if (pairs.empty()) return "{}";
  std::size_t size = 4;
  for (const auto& [key, value] : pairs) size += key.size() + value.size() + 10;
  std::string out;
  out.reserve(size);  // a log of thousands of pairs would otherwise be copied as it grows
  out = "{";
  for (const auto& [key, value] : pairs) {
    out += out.size() == 1 ? "\n  " : ",\n  ";
    append_quoted(out, key);
    out += ": ";
    append_quoted(out, value);
  }
  out += "\n}";
  return out;
}

std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::string:
      return fmt::format("string {}", dump_compact(value));
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", dump_compact(value));
    case Json::value_t::array:
      return "a sequence";
    case Json::value_t::object:
      return "a map";
    default:
      return "a value";
  }
}

}  // namespace lumbra
