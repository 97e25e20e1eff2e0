#pragma once
// JSON as the program reads and writes it: keys in insertion order, non-ASCII
// text as is, and strict reading for files users may have edited by hand.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace lumbra {

using Json = nlohmann::ordered_json;

// Compact form used for every answer crossing the command surface.
std::string dump_compact(const Json& value);

// Two-space pretty form without a final newline, used for the files we write.
std::string dump_pretty(const Json& value);

struct JsonReadError {
  std::string detail;  // the reader's description, shown after our own text
};

// Reads one JSON document. Only whitespace may follow it. A byte-order mark is
// an error (editors add one, and we want the file rejected rather than guessed).
// With reject_duplicate_keys, a key repeated within one object is an error.
// Returns the value or the reason it was rejected.
struct JsonReadResult {
  std::optional<Json> value;
  std::string error;  // set when value is empty
  explicit operator bool() const { return value.has_value(); }
};
JsonReadResult read_json(std::string_view text, bool reject_duplicate_keys);

// A short, human description of a JSON value's type and content for error
// details, e.g. `string "x"`, `integer -1`, `floating point 4.0`.
std::string describe_json(const Json& value);

}  // namespace lumbra
