/*
 * Holds the JSON reader and writer to Python's behaviour, partly through a golden table and partly
 * through cases written by hand. Table cases are either dumped under the options they carry, or
 * parsed and then compared by their dump or by the exact error message with line and column. The
 * remaining tests fix what lies around that: integers beyond 64 bits, repeated keys, nesting
 * depth, broken UTF-8 and reads of members that may be absent.
 */
#include "base/testing/testing.h"
#include "base/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "base/errors.h"
#include "base/py.h"

namespace rovuqx {
namespace {

// Python's answers, written by tools/golden_json_py.py.
const Json& golden() {
  // Loaded on first use and then shared by the tests, which only read it.
  static const Json table = testing::golden("base/tests/golden/json_py.json");
  return table;
}

// Takes the 64-bit pattern in hex, so the double is exact and no decimal reader is involved:
// "3ff0000000000000" gives 1.0.
double from_bits(const std::string& hex) { return std::bit_cast<double>(std::stoull(hex, nullptr, 16)); }

// An option the case leaves out gets Python's default for sorting and ASCII output. Without
// "indent" or "separators" the fields of DumpOptions keep their own defaults, which
// DumpsMatchesPythonTable relies on when it looks for an empty item_separator.
json::DumpOptions options_from(const Json& o) {
  json::DumpOptions options;
  options.sort_keys = o.value("sort_keys", false);
  options.ensure_ascii = o.value("ensure_ascii", true);
  if (o.contains("indent")) options.indent = o["indent"].get<int>();
  if (o.contains("separators")) {
    options.item_separator = o["separators"][0].get<std::string>();
    options.key_separator = o["separators"][1].get<std::string>();
  }
  return options;
}

// Gives the message of the ValueError, or "(parsed)" when the text was accepted. That marker
// equals no expected message, so wrongly accepted input fails the comparison. Other exception
// types pass through and fail the test.
std::string parse_error(std::string_view text) {
  try {
    json::parse(text);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "(parsed)";
}

TEST(Json, DumpsMatchesPythonTable) {
  for (const Json& c : golden()["dumps"]) {
    const json::DumpOptions options = options_from(c["options"]);
    const std::string expected = c["output"].get<std::string>();
    EXPECT_EQ(json::dumps(c["input"], options), expected) << json::dumps(c["options"]);
    // canonical() takes no layout options, so it is comparable only with cases that sort keys and
    // keep the default indent and separators.
    if (options.sort_keys && !options.indent && options.item_separator.empty()) {
      EXPECT_EQ(json::canonical(c["input"], options.ensure_ascii), expected);
    }
  }
}

TEST(Json, FloatReprMatchesPython) {
  for (const Json& c : golden()["float_repr"]) {
    const std::string bits = c["bits"].get<std::string>();
    EXPECT_EQ(json::float_repr(from_bits(bits)), c["repr"].get<std::string>()) << bits;
  }
}

// Written out by hand, so that a fault shared by the reader and the writer of the table shows.
TEST(Json, EscapesAsPythonDoes) {
  const Json s = "é\u2028😀\x7f\x01\"\\/\b\f\n\r\t";
  EXPECT_EQ(json::dumps(s), R"("\u00e9\u2028\ud83d\ude00\u007f\u0001\"\\/\b\f\n\r\t")");
  json::DumpOptions raw;
  raw.ensure_ascii = false;
  // With ensure_ascii off, U+2028 and 0x7f pass through as they are, while quotes, backslashes and
  // control characters below 0x20 still need escapes.
  EXPECT_EQ(json::dumps(s, raw), "\"é\u2028😀\x7f\\u0001\\\"\\\\/\\b\\f\\n\\r\\t\"");
  EXPECT_EQ(json::parse(R"("\u00E9\ud83d\ude00\/")"), Json("é😀/"));
}

TEST(Json, LayoutOfIndentAndSeparators) {
  const Json v = json::parse(R"({"b": [1, {}], "a": {"x": []}})");
  json::DumpOptions pretty;
  pretty.indent = 2;
  pretty.sort_keys = true;
  // Empty containers stay closed on one line even with an indent; only containers with members are
  // broken up.
  EXPECT_EQ(json::dumps(v, pretty), "{\n  \"a\": {\n    \"x\": []\n  },\n  \"b\": [\n    1,\n    {}\n  ]\n}");
  EXPECT_EQ(json::dumps(v), R"({"b": [1, {}], "a": {"x": []}})");
  EXPECT_EQ(json::canonical(v), R"({"a": {"x": []}, "b": [1, {}]})");
}

TEST(Json, InvalidUtf8IsWrittenAsReplacementCharacter) {
  // One replacement is written per bad byte, not per broken sequence: the encoded surrogate ed a0
  // 80 gives three, and so does the cut-off f0 9f 98. The "(" after the lone c3 is kept, since it
  // is no continuation byte.
  const Json v = {{"k\xff", "a\xc3(\xed\xa0\x80z\xf0\x9f\x98"}};
  EXPECT_EQ(json::dumps(v), R"({"k\ufffd": "a\ufffd(\ufffd\ufffd\ufffdz\ufffd\ufffd\ufffd"})");
  EXPECT_EQ(json::canonical(v), "{\"k\uFFFD\": \"a\uFFFD(\uFFFD\uFFFD\uFFFDz\uFFFD\uFFFD\uFFFD\"}");
}

TEST(Json, BinaryValuesAreRefused) {
  // Big integers are binary values inside Json too, so the writer has to tell them from plain
  // binary data, which has no JSON form.
  EXPECT_THROW(json::dumps(Json::binary({1, 2})), ValueError);
}

TEST(Json, ParseMatchesPythonTable) {
  // json.loads' reasons and ours.
  const std::map<std::string, std::string> reasons = {
      {"Expecting value", "此处应为一个值"},
      {"Expecting property name enclosed in double quotes", "此处应为用双引号括起的键名"},
      {"Expecting ':' delimiter", "此处应为冒号"},
      {"Expecting ',' delimiter", "此处应为逗号"},
      {"Unterminated string starting at", "字符串没有结束"},
      {"Invalid control character at", "字符串中有控制字符"},
      {"Invalid \\escape", "无效的转义"},
      {"Invalid \\uXXXX escape", "无效的 \\uXXXX 转义"},
      {"Extra data", "值后面有多余的内容"},
      {"Unexpected UTF-8 BOM (decode using utf-8-sig)", "开头有 UTF-8 字节顺序标记"},
  };
  for (const Json& c : golden()["parse"]) {
    const std::string text = c["text"].get<std::string>();
    // A case with "dumps" is text that Python accepts; the others carry the line, column and
    // reason of its error.
    if (c.contains("dumps")) {
      EXPECT_EQ(json::dumps(json::parse(text)), c["dumps"].get<std::string>()) << text;
      continue;
    }
    // at() throws for a reason missing from the map, so a new Python message in the table fails
    // here instead of being skipped.
    const std::string expected = "JSON 格式无效：第 " + std::to_string(c["line"].get<int>()) + " 行第 " +
                                 std::to_string(c["column"].get<int>()) + " 列（" +
                                 reasons.at(c["error"].get<std::string>()) + "）";
    EXPECT_EQ(parse_error(text), expected) << text;
  }
}

TEST(Json, DuplicateKeysKeepFirstPositionAndLastValue) {
  EXPECT_EQ(json::dumps(json::parse(R"({"a":1,"b":2,"a":3})")), R"({"a": 3, "b": 2})");
  // Large objects find duplicates through a hash index; the rule is the same.
  std::string text = "{";
  for (int k = 0; k < 100000; ++k) text += "\"k" + std::to_string(k) + "\": " + std::to_string(k) + ",";
  text += R"("k5": "last", "k99999": null})";
  // 100002 members are written but two repeat earlier keys, so the size stays 100000 and k5 keeps
  // index 5 with its new value.
  const Json v = json::parse(text);
  ASSERT_EQ(v.size(), 100000u);
  EXPECT_EQ(v.begin().key(), "k0");
  EXPECT_EQ(v["k5"], "last");
  EXPECT_EQ(std::next(v.begin(), 5).key(), "k5");
  EXPECT_TRUE(v["k99999"].is_null());
}

// The golden table's dumps and parse cases hold big integers too, so every writer option is
// checked against Python there; these are the rules around them.
TEST(JsonBigIntegers, StayExactAndNoIntegerReaderTakesThem) {
  EXPECT_EQ(json::parse("18446744073709551615").get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(json::parse("-9223372036854775808").get<std::int64_t>(), INT64_MIN);
  // This is 2^64, one above the largest value that fits an unsigned 64-bit integer.
  const Json big = json::parse("18446744073709551616");
  ASSERT_TRUE(json::is_big_integer(big));
  EXPECT_EQ(json::big_integer_digits(big), "18446744073709551616");
  // It must not pass for a number: code that branches on is_number() would otherwise go on to read
  // it as a 64-bit value.
  EXPECT_FALSE(big.is_number());
  EXPECT_FALSE(big.is_number_integer());
  EXPECT_THROW(big.get<std::int64_t>(), nlohmann::json::type_error);
  EXPECT_EQ(json::big_integer_digits(json::parse("-9223372036854775809")), "-9223372036854775809");

  const std::string hundred = "1" + std::string(99, '0');
  EXPECT_EQ(json::canonical(json::parse("{\"b\": " + hundred + ", \"a\": -" + hundred + "}"), true),
            "{\"a\": -" + hundred + ", \"b\": " + hundred + "}");
  EXPECT_EQ(py::str(json::parse("[" + hundred + "]")), "[" + hundred + "]");
  EXPECT_TRUE(py::truthy(big));
  // to_int has no 64-bit result to give and answers nullopt, while to_float succeeds because 2^64
  // is an exact double.
  EXPECT_EQ(py::to_int(big), std::nullopt);
  EXPECT_EQ(py::to_float(big), 18446744073709551616.0);
  EXPECT_EQ(py::to_float(json::parse(std::string(400, '9'))), std::nullopt);  // float() overflows

  EXPECT_EQ(json::parse("[18446744073709551616]"), json::parse("[18446744073709551616]"));
  // Both values round to the same double, 2^64, so they differ only if the digits themselves are
  // compared.
  EXPECT_NE(json::parse("18446744073709551616"), json::parse("18446744073709551617"));
  EXPECT_NE(big, Json(18446744073709551616.0));
}

// The cases sit on both sides of each limit. -2^63 is still a signed integer and 2^64-1 an
// unsigned one; one step further out, either way, the value becomes binary.
TEST(JsonBigIntegers, IntegerTextFitsTheSmallestForm) {
  struct Case {
    std::string digits;
    Json::value_t type;
  };
  const Case cases[] = {
      {"0", Json::value_t::number_integer},
      {"-9223372036854775808", Json::value_t::number_integer},
      {"18446744073709551615", Json::value_t::number_unsigned},
      {"-9223372036854775809", Json::value_t::binary},
      {"18446744073709551616", Json::value_t::binary},
      {std::string(4300, '7'), Json::value_t::binary},
  };
  for (const Case& c : cases) {
    const Json value = json::integer(c.digits);
    EXPECT_EQ(value.type(), c.type) << c.digits;
    EXPECT_EQ(json::dumps(value), c.digits);
    // integer() and parse() must choose the same form, or equal numbers from the two sources would
    // compare as different.
    EXPECT_EQ(value, json::parse(c.digits)) << c.digits;
  }
}

TEST(JsonBigIntegers, PythonsDigitLimitAndBadTextAreRefused) {
  EXPECT_EQ(golden()["int_max_str_digits"].get<std::size_t>(), json::kMaxIntegerDigits);
  // The column is that of the minus sign, where the number starts. The sign does not count as a
  // digit, so the next line's 4300 nines after a minus are accepted.
  EXPECT_EQ(parse_error("[-" + std::string(4301, '9') + "]"), "JSON 格式无效：第 1 行第 2 列（整数超过 4300 位）");
  EXPECT_NO_THROW(json::parse("-" + std::string(4300, '9')));
  // The fraction makes this a float, and 10^400 lies beyond the range of a double, so it is read
  // as infinity and not refused.
  EXPECT_TRUE(std::isinf(json::parse("1" + std::string(400, '0') + ".0").get<double>()));  // floats as before

  const std::pair<std::string, std::string> refused[] = {
      {"01", "不是十进制整数：'01'"},
      {"", "不是十进制整数：''"},
      {"-", "不是十进制整数：'-'"},
      {"1.0", "不是十进制整数：'1.0'"},
      {"+1", "不是十进制整数：'+1'"},
      {std::string(4301, '1'), "整数超过 4300 位：'" + std::string(40, '1') + "'"},
  };
  for (const auto& [digits, message] : refused) {
    testing::expect_error<ValueError>([&] { json::integer(digits); }, message);
  }
  testing::expect_error<ValueError>([] { json::big_integer_digits(Json(1)); }, "不是大整数，而是 number 类型的值");
}

// get/has/text_or_empty read as Python's dict.get, has-key and str(value or "") do.
TEST(JsonMembers, ReadAsPythonsDictDoes) {
  const Json record = json::parse(R"({"s": "text", "n": null, "z": 0, "f": false, "e": "", "l": [], "o": {},
                                      "i": 12, "x": 1.5, "a": ["x"], "t": true})");
  struct Case {
    const char* key;
    Json value;
    bool present;
    const char* text;
  };
  const Case cases[] = {
      {"s", "text", true, "text"}, {"n", nullptr, true, ""},      {"z", 0, true, ""},
      {"f", false, true, ""},      {"e", "", true, ""},           {"l", Json::array(), true, ""},
      {"o", Json::object(), true, ""}, {"i", 12, true, "12"},     {"x", 1.5, true, "1.5"},
      {"a", {"x"}, true, "['x']"}, {"t", true, true, "True"},     {"missing", nullptr, false, ""},
  };
  // Each falsy value reads as "" through text_or_empty, while has() still reports it as present.
  // Truthy ones read as Python's str() writes them, such as True and ['x'].
  for (const Case& c : cases) {
    EXPECT_EQ(json::get(record, c.key), c.value) << c.key;
    EXPECT_EQ(json::has(record, c.key), c.present) << c.key;
    EXPECT_EQ(json::text_or_empty(record, c.key), c.text) << c.key;
    EXPECT_EQ(json::text_or_empty(json::get(record, c.key)), c.text) << c.key;
    // A present member wins over the fallback, even a null one.
    EXPECT_EQ(json::get(record, c.key, "fallback"), c.present ? c.value : Json("fallback")) << c.key;
    EXPECT_EQ(json::array_or_empty(record, c.key), c.value.is_array() ? c.value : Json::array()) << c.key;
  }
  // Reading a member of something that is no object acts as if the member were missing. The array
  // holds the text "s", yet has() is false: elements are not keys.
  for (const Json& other : {Json(nullptr), Json::array({"s"}), Json("s"), Json(3)}) {
    EXPECT_TRUE(json::get(other, "s").is_null()) << other;
    EXPECT_FALSE(json::has(other, "s")) << other;
    EXPECT_EQ(json::text_or_empty(other, "s"), "") << other;
    EXPECT_EQ(json::get(other, "s", 7), Json(7)) << other;
    EXPECT_EQ(json::array_or_empty(other, "s"), Json::array()) << other;
  }
}

TEST(Json, DeepNestingIsRefused) {
  EXPECT_EQ(parse_error(std::string(100000, '[')), "JSON 格式无效：第 1 行第 1001 列（嵌套超过 1000 层）");
  std::string objects;
  for (int k = 0; k < 100000; ++k) objects += "{\"a\":";
  // Each level takes the five characters {"a": so the brace of level 1001 stands at column 1000 *
  // 5 + 1 = 5001. With plain brackets it is column 1001.
  EXPECT_EQ(parse_error(objects), "JSON 格式无效：第 1 行第 5001 列（嵌套超过 1000 层）");
  EXPECT_NO_THROW(json::parse(std::string(1000, '[') + std::string(1000, ']')));
}

TEST(Json, ByteOrderMark) {
  const std::string with_bom = "\xEF\xBB\xBF{\"a\": 1}";
  EXPECT_EQ(json::parse_text(with_bom, json::Bom::Optional), Json({{"a", 1}}));
  EXPECT_EQ(json::parse_text("[]", json::Bom::Optional), Json::array());
  try {
    json::parse_text(with_bom, json::Bom::Forbidden);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "JSON 格式无效：第 1 行第 1 列（开头有 UTF-8 字节顺序标记）");
    EXPECT_EQ(e.details(), Json({{"line", 1}, {"column", 1}}));
  }
  // Optional accepts one mark at the start; the second counts as content and is refused.
  EXPECT_THROW(json::parse_text("\xEF\xBB\xBF" + with_bom, json::Bom::Optional), ValueError);
}

TEST(Json, InvalidUtf8InInputIsRefusedWithPosition) {
  // Columns count characters, not bytes: é takes two bytes but one column, which puts the bad byte
  // at column 4.
  EXPECT_EQ(parse_error("[\"é\xff\"]"), "JSON 格式无效：第 1 行第 4 列（不是有效的 UTF-8 文本）");
  EXPECT_EQ(parse_error("[\"\xed\xa0\x80\"]"), "JSON 格式无效：第 1 行第 3 列（不是有效的 UTF-8 文本）");
  // Outside a string a bad byte is reported as a missing value, not as broken UTF-8.
  EXPECT_EQ(parse_error("\n \xff"), "JSON 格式无效：第 2 行第 2 列（此处应为一个值）");
}

TEST(Json, LoneSurrogateEscapesBecomeReplacementCharacter) {
  EXPECT_EQ(json::parse(R"("\ud800x\udc00\ud83d\u0041")"), Json("\uFFFDx\uFFFD\uFFFDA"));
}

}  // namespace
}  // namespace rovuqx
