#include "contract/json.h"

#include <fmt/format.h>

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

struct DuplicateKey {
  std::string key;
};

}  // namespace

JsonReadResult read_json(std::string_view text, bool reject_duplicate_keys) {
  JsonReadResult result;
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    result.error = "unexpected byte-order mark at line 1 column 1";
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
    // Syntax errors, and numbers too large to hold (1e999), alike. nlohmann
    // prefixes "[json.exception.parse_error.101] "; the rest is the description.
    std::string what = e.what();
    auto pos = what.find("] ");
    result.error = pos == std::string::npos ? what : what.substr(pos + 2);
  }
  if (!result.error.empty()) result.value.reset();
  return result;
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
