// JSON records and Python-compatible JSON text.
//
// Records are nlohmann::ordered_json: members keep their insertion order, because many files have
// a fixed key order. `dumps` reproduces Python's json.dumps byte for byte (separators, sort_keys,
// ensure_ascii, indent, floats in repr form); `canonical` is the form hashed for revisions and
// identities. Parsing follows json.loads: NaN/Infinity accepted, duplicate keys keep the position
// of the first and the value of the last. Parse failures raise ValueError with the position.
// Thread-safe: no shared state.
//
// Where a JSON record cannot hold what Python would: integers beyond int64/uint64 are read as the
// nearest double (an integer too large for a double is a parse failure), and a \u escape of a
// lone surrogate is read as U+FFFD. Nesting deeper than 1000 levels is a parse failure, as
// json.loads fails with RecursionError. Invalid UTF-8 inside a string is a parse failure; in a
// record being written, each bad byte is written as U+FFFD. Binary values cannot be written.
#pragma once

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

}  // namespace json
}  // namespace rovuqx
