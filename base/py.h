// Python value semantics that the system's rules are written in.
//
// truthy(): Python's bool() of a JSON value. str(): Python's str() of the value as json.loads
// would have produced it (None, True, 1.5, "text", ['a', 1], {'k': None}). repr(): Python's
// repr(). parse_int/parse_float: int(text) and float(text), returning nothing where Python
// raises. round_half_even: round(x, ndigits) with Python's correctly rounded result. Non-printable
// characters and decimal digits follow Python's own Unicode tables (see text::is_printable). A big
// integer (json::is_big_integer) is truthy and prints its exact digits, as a Python int does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace rovuqx::py {

bool truthy(const Json& value);

std::string str(const Json& value);
// str(value), or "" for null: a missing setting reads as no text.
std::string str_or_empty(const Json& value);
std::string repr(const Json& value);
// repr() of a Python str: quotes chosen as Python does, escapes for non-printable characters.
std::string repr_string(std::string_view text);

// int(text): optional sign, decimal digits (Unicode decimal digits too), single underscores
// between digits, surrounding whitespace (Python's isspace). None on overflow of int64.
std::optional<std::int64_t> parse_int(std::string_view text);
// float(text): decimal and exponent forms, "inf"/"infinity"/"nan" in any case, underscores
// between digits, surrounding whitespace.
std::optional<double> parse_float(std::string_view text);

// int(value) for a JSON value: bools and integers as they are, floats truncated toward zero
// (none for nan/inf), strings through parse_int. None where Python raises, and for a big integer.
std::optional<std::int64_t> to_int(const Json& value);
// float(value) for a JSON value: numbers (a big integer rounded to the nearest double; none where it
// overflows), bools, strings through parse_float.
std::optional<double> to_float(const Json& value);

// Python's round(value, ndigits): exact decimal rounding, ties to even; nan and infinities round
// to themselves. Raises ValueError where Python raises OverflowError (a result beyond the doubles).
double round_half_even(double value, int ndigits = 0);
// round(value) with no ndigits: an integer, ties to even. Raises ValueError for nan, infinities
// and results outside int64.
std::int64_t round_to_int(double value);

}  // namespace rovuqx::py
