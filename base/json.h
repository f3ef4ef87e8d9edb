// JSON records and Python-compatible JSON text.
//
// Records are nlohmann::ordered_json: members keep their insertion order, because many files have
// a fixed key order. `dumps` reproduces Python's json.dumps byte for byte (separators, sort_keys,
// ensure_ascii, indent, floats in repr form); `canonical` is the form hashed for revisions and
// identities. Parsing follows json.loads: NaN/Infinity accepted, duplicate keys keep the position
// of the first and the value of the last. Parse failures raise ValueError with the position.
// Thread-safe: no shared state.
//
// Integers beyond int64/uint64 stay exact as "big integers": a binary value of a private subtype
// holding the decimal digits (with a leading '-' when negative). dumps/canonical and py::str/repr
// print those digits as Python prints the int; two big integers are equal exactly when their
// digits are; py::truthy holds for every one (none is zero). is_number(), is_number_integer() and
// every get<integer>() refuse them, so a reader that needs a 64-bit integer refuses the value
// instead of taking a rounded one; a big integer never equals a float (Python would compare the
// exact values). As in Python, a literal of more than 4300 digits is a parse failure.
//
// Where a JSON record cannot hold what Python would: a \u escape of a lone surrogate is read as
// U+FFFD. Nesting deeper than 1000 levels is a parse failure, as json.loads fails with
// RecursionError. Invalid UTF-8 inside a string is a parse failure; in a record being written,
// each bad byte is written as U+FFFD. Other binary values cannot be written.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace rovuqx {

using Json = nlohmann::ordered_json;

namespace json {

struct DumpOptions {
  bool sort_keys = false;          // sort members by code point at every level
  bool ensure_ascii = true;        // non-ASCII as \uXXXX (astral characters as surrogate pairs)
  std::optional<int> indent;       // pretty-print with this many spaces; none: one line
  std::string item_separator;      // empty: Python's default (", " or "," when indenting)
  std::string key_separator = ": ";
};

// Python's json.dumps(value, ...) with the given options.
std::string dumps(const Json& value, const DumpOptions& options = {});

// json.dumps(value, sort_keys=True, ensure_ascii=ensure_ascii): the text hashed for revisions.
std::string canonical(const Json& value, bool ensure_ascii = false);

// Python's repr(float): the shortest text that reads back to the same double
// ("1.0", "1e-05", "1e+16", "0.1", "inf", "nan").
std::string float_repr(double value);

// json.loads(text). Raises ValueError "JSON 格式无效：第 L 行第 C 列（reason）" on bad input (line
// and column 1-based, the column in characters, as json.loads counts them); details() holds
// {"line": L, "column": C}. A leading byte-order mark is a failure, as in json.loads.
Json parse(std::string_view text);

// How a reader treats a leading UTF-8 byte-order mark.
enum class Bom {
  Optional,   // "utf-8-sig": a leading mark is dropped
  Forbidden,  // plain UTF-8: a leading mark is a parse failure
};

// parse() after applying the byte-order-mark rule.
Json parse_text(std::string_view text, Bom bom);

// --- Integers of any size ---------------------------------------------------------------------

// Python's int limit for decimal text (sys.get_int_max_str_digits()).
inline constexpr std::size_t kMaxIntegerDigits = 4300;

// The integer written in `digits` ("-"? then "0" or a digit 1-9 and more digits): a plain JSON
// integer when it fits in int64 or uint64, else a big integer. Other text, or more than
// kMaxIntegerDigits digits, raises ValueError naming the text.
Json integer(std::string_view digits);
bool is_big_integer(const Json& value);
// The decimal digits of a big integer; ValueError for any other value.
std::string big_integer_digits(const Json& value);

// --- Members of records, as Python's dict reads them -------------------------------------------

// object.get(key): the member, or null when `object` is no object or has no such member. The
// reference lives as long as `object`.
const Json& get(const Json& object, std::string_view key);
// object.get(key, fallback): a member that is present is returned even when it is null.
Json get(const Json& object, std::string_view key, Json fallback);
// True when `object` is an object with a member `key` (of any value, null included).
bool has(const Json& object, std::string_view key);
// str(value or ""): "" for a falsy value (null, false, 0, 0.0, "", [], {}), a string as it is,
// py::str of anything else.
std::string text_or_empty(const Json& value);
// str(object.get(key) or ""): text_or_empty of the member; "" when absent or not an object.
std::string text_or_empty(const Json& object, std::string_view key);
// The value itself when it is a string, else "" (no str() of other values).
std::string string_or_empty(const Json& value);
// string_or_empty of the member; "" when absent or not an object.
std::string string_or_empty(const Json& object, std::string_view key);
// The member when it is an array, else an empty array that lives for the whole program.
const Json& array_or_empty(const Json& object, std::string_view key);

}  // namespace json
}  // namespace rovuqx
