#pragma once
// JSON as the program reads and writes it: keys in insertion order, non-ASCII
// text as is, and strict reading for files users may have edited by hand.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumbra {

using Json = nlohmann::ordered_json;

// An empty object with room for `members`. Members of an ordered object are
// copied, values and all, whenever its storage grows (their keys are const),
// so objects built member by member should start with room for all of them.
inline Json json_object(std::size_t members) {
  Json object = Json::object();
  object.get_ref<Json::object_t&>().reserve(members);
  return object;
}

// Compact form used for every answer crossing the command surface.
std::string dump_compact(const Json& value);

// Two-space pretty form without a final newline, used for the files we write.
std::string dump_pretty(const Json& value);

// Containers may nest this deep in anything read from outside; one level more
// is refused. Far beyond any document we read, and shallow enough that copying
// or printing a value (both recursive) can never exhaust a thread's stack.
inline constexpr std::size_t JSON_MAX_DEPTH = 128;

struct JsonReadError {
  std::string detail;  // the reader's description, shown after our own text
};

// Reads one JSON document. Only whitespace may follow it. A byte-order mark is
// an error (editors add one, and we want the file rejected rather than guessed).
// With reject_duplicate_keys, a key repeated within one object is an error.
// Nesting deeper than JSON_MAX_DEPTH is an error.
// Returns the value or the reason it was rejected.
struct JsonReadResult {
  std::optional<Json> value;
  std::string error;  // set when value is empty
  explicit operator bool() const { return value.has_value(); }
};
JsonReadResult read_json(std::string_view text, bool reject_duplicate_keys);

// The same reading rules into a document whose objects are sorted by key bytes;
// a repeated key keeps its last value. Reads large objects in n log n.
struct SortedJsonReadResult {
  std::optional<nlohmann::json> value;
  std::string error;
  explicit operator bool() const { return value.has_value(); }
};
SortedJsonReadResult read_json_sorted(std::string_view text);

// A flat object of texts in the two-space pretty form, pairs in the given
// order. Large objects stay linear (building an ordered Json object is not).
struct TextPair {
  std::string_view key;
  std::string_view value;
};
std::string dump_pretty_texts(const std::vector<TextPair>& pairs);

// A short, human description of a JSON value's type and content for error
// details, e.g. `string "x"`, `integer -1`, `floating point 4.0`.
std::string describe_json(const Json& value);

}  // namespace lumbra
