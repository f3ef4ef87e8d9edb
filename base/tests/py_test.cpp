/*
 * Compares the py functions for text, truth, number parsing and rounding with answers recorded
 * from Python. The golden tests walk one section of a shared JSON table row by row. Doubles are
 * stored there as hex bit patterns and integers as decimal text, so nothing is lost on the way.
 * Where Python gave no value, the function must return an empty optional or, when rounding, throw
 * ValueError.
 */
#include "base/testing/testing.h"
#include "base/py.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/errors.h"
#include "base/text.h"

namespace rovuqx {
namespace {

// Python's answers, written by tools/golden_json_py.py.
const Json& golden() {
  // Loaded on first use and then shared by the tests, which only read it.
  static const Json table = testing::golden("base/tests/golden/json_py.json");
  return table;
}

// Goes from bits to double without a decimal step: 3ff0000000000000 is exactly 1.0.
double from_bits(const std::string& hex) { return std::bit_cast<double>(std::stoull(hex, nullptr, 16)); }

// Same double, bit for bit; any nan matches any nan.
void expect_same_double(std::optional<double> actual, const Json& expected_bits, const std::string& what) {
  if (expected_bits.is_null()) {
    EXPECT_FALSE(actual.has_value()) << what;
    return;
  }
  ASSERT_TRUE(actual.has_value()) << what;
  const double expected = from_bits(expected_bits.get<std::string>());
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(*actual)) << what;
  } else {
    // Comparing bits also tells -0.0 from 0.0, which == would take as equal.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*actual), std::bit_cast<std::uint64_t>(expected))
        << what << ": " << json::float_repr(*actual) << " != " << json::float_repr(expected);
  }
}

// Python's int result as int64, none when Python raised or the result does not fit.
std::optional<std::int64_t> expected_int(const Json& value) {
  if (value.is_null()) return std::nullopt;
  const std::string text = value.get<std::string>();
  try {
    std::size_t used = 0;
    // Python's integers have no upper limit: 9223372036854775808, one above the int64 maximum,
    // throws out_of_range here and so becomes none.
    const long long v = std::stoll(text, &used);
    if (used == text.size()) return v;
  } catch (const std::out_of_range&) {
  }
  return std::nullopt;
}

TEST(PyValues, StrReprAndTruthMatchPython) {
  for (const Json& c : golden()["py_values"]) {
    const Json& v = c["input"];
    EXPECT_EQ(py::str(v), c["str"].get<std::string>()) << v.dump();
    EXPECT_EQ(py::repr(v), c["repr"].get<std::string>()) << v.dump();
    EXPECT_EQ(py::truthy(v), c["truthy"].get<bool>()) << v.dump();
  }
}

TEST(PyValues, ReprStringMatchesPython) {
  for (const Json& c : golden()["repr_string"]) {
    const std::string text = c["text"].get<std::string>();
    EXPECT_EQ(py::repr_string(text), c["repr"].get<std::string>()) << c["repr"].get<std::string>();
  }
  // A byte that is not UTF-8 comes out as U+FFFD. The literal is split because \xffb would be read
  // as one hex escape.
  EXPECT_EQ(py::repr_string("a\xff" "b"), "'a\uFFFDb'");
}

// Every non-ASCII code point is escaped exactly when Python's str.isprintable is false.
TEST(PyValues, ReprEscapesExactlyTheNonPrintableCharacters) {
  // Inclusive ranges in rising order, walked once along with cp. The last one must reach U+10FFFF,
  // or r would run past the table.
  const Json& ranges = golden()["nonprintable"];
  std::size_t r = 0;
  int mismatches = 0;
  for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    // Surrogates have no UTF-8 form and are passed over.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    while (ranges[r][1].get<std::uint32_t>() < cp) ++r;
    // r now names the first range that ends at or after cp, so cp lies inside it exactly when the
    // range has already begun.
    const bool python_escapes = ranges[r][0].get<std::uint32_t>() <= cp;
    std::string one;
    text::append_utf8(one, cp);
    // A backslash right after the opening quote means the character was escaped.
    const bool escapes = py::repr_string(one).compare(0, 2, "'\\") == 0;
    // Lists the first 20 mismatches and only counts the rest.
    if (escapes != python_escapes && ++mismatches <= 20) ADD_FAILURE() << std::hex << "U+" << static_cast<std::uint32_t>(cp);
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(PyValues, ParseIntMatchesPython) {
  for (const Json& c : golden()["int"]) {
    const std::string text = c["text"].get<std::string>();
    EXPECT_EQ(py::parse_int(text), expected_int(c["value"])) << py::repr_string(text);
  }
}

TEST(PyValues, ParseFloatMatchesPython) {
  for (const Json& c : golden()["float"]) {
    const std::string text = c["text"].get<std::string>();
    expect_same_double(py::parse_float(text), c["bits"], py::repr_string(text));
  }
}

TEST(PyValues, IntAndFloatOfValuesMatchPython) {
  for (const Json& c : golden()["to_number"]) {
    const Json& v = c["input"];
    EXPECT_EQ(py::to_int(v), expected_int(c["int"])) << v.dump();
    expect_same_double(py::to_float(v), c["float"], v.dump());
  }
}

TEST(PyValues, RoundMatchesPython) {
  for (const Json& c : golden()["round"]) {
    const double x = from_bits(c["bits"].get<std::string>());
    const std::string what = json::float_repr(x) + " ndigits " + c["ndigits"].dump();
    if (c["ndigits"].is_null()) {
      // Without ndigits the result is an integer; a Python error and a result beyond int64 both
      // have to throw.
      const auto expected = c.contains("error") ? std::nullopt : expected_int(c["result"]);
      if (expected) {
        EXPECT_EQ(py::round_to_int(x), *expected) << what;
      } else {
        EXPECT_THROW(py::round_to_int(x), ValueError) << what;
      }
    } else if (c.contains("error")) {
      EXPECT_THROW(py::round_half_even(x, c["ndigits"].get<int>()), ValueError) << what;
    } else {
      expect_same_double(py::round_half_even(x, c["ndigits"].get<int>()), c["result"], what);
    }
  }
}

TEST(PyValues, RoundIsExactDecimalRounding) {
  EXPECT_EQ(py::round_half_even(2.675, 2), 2.67);  // 2.67499999... in binary
  EXPECT_EQ(py::round_half_even(0.125, 2), 0.12);  // an exact tie: to even
  EXPECT_EQ(py::round_half_even(0.375, 2), 0.38);
  // 149.5 lies nearer to 100 than to 200. The 250 below is a tie between 200 and 300 and goes to
  // the even hundred.
  EXPECT_EQ(py::round_half_even(149.5, -2), 100.0);
  EXPECT_EQ(py::round_half_even(250.0, -2), 200.0);
  // The tie goes to zero, but the minus sign must survive.
  EXPECT_TRUE(std::signbit(py::round_half_even(-0.5)));
  EXPECT_EQ(py::round_to_int(2.5), 2);
  EXPECT_EQ(py::round_to_int(-3.5), -4);
  EXPECT_THROW(py::round_to_int(std::nan("")), ValueError);
  // Rounded to a multiple of 1e308 this would be 2e308, more than a double can hold.
  EXPECT_THROW(py::round_half_even(1.7976931348623157e308, -308), ValueError);
}

}  // namespace
}  // namespace rovuqx
