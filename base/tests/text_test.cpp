/*
 * Checks the UTF-8 text functions, mostly against a golden table computed ahead of time and partly
 * against small cases written out here. The table is parsed once and shared, and each golden test
 * reads its own section: decoding, white space, case mapping or single operations. The remaining
 * tests pin down edges by hand, such as offsets inside a character, code points that cannot be
 * encoded, column widths and digits next to a range.
 */
#include "base/testing/testing.h"
#include "base/text.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/json.h"

namespace rovuqx::text {
namespace {

const Json& golden() {
  // A function-local static, so the file is read on the first call only and references into the
  // table stay valid for the whole run.
  static const Json table = testing::golden("base/tests/golden/text_rx.json");
  return table;
}

// Takes two digits per byte, so "e4b8" gives the bytes E4 B8. A lone last digit is ignored, and a
// pair that does not start with a hex digit makes stoi throw.
std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string cp_string(char32_t cp) {
  std::string s;
  append_utf8(s, cp);
  return s;
}

TEST(TextGolden, DecodesInvalidBytesLikePython) {
  for (const auto& row : golden()["decode"]) {
    const std::string bytes = from_hex(row[0].get<std::string>());
    const std::string expected = row[1].get<std::string>();
    SCOPED_TRACE(row[0].get<std::string>());
    EXPECT_EQ(from_u32(to_u32(bytes)), expected);
    // Decoding changes the bytes only where they were invalid, so an unchanged string is the same
    // as a valid one. A properly encoded U+FFFD in the input still counts as valid.
    EXPECT_EQ(valid_utf8(bytes), bytes == expected);
    EXPECT_EQ(length(bytes), to_u32(expected).size());
    EXPECT_EQ(CodePointIndex(bytes).code_points(), to_u32(expected).size());
    // Functions returning text return it repaired.
    EXPECT_EQ(strip(bytes), strip(expected));
    EXPECT_EQ(slice(bytes, 0), expected);
  }
}

TEST(TextGolden, IsSpaceIsExactlyPythonsSet) {
  const auto& list = golden()["isspace"];
  ASSERT_EQ(list.size(), 29u);
  // Indexed by code point up to 0x10FFFF, so whatever the list leaves out is expected to be no
  // space. The loop below thus catches extra members as well as missing ones.
  std::vector<bool> expected(0x110000, false);
  for (const auto& cp : list) expected[cp.get<std::size_t>()] = true;
  for (char32_t cp = 0; cp < 0x110000; ++cp) ASSERT_EQ(is_space(cp), expected[cp]) << std::hex << static_cast<unsigned>(cp);
}

TEST(TextGolden, CaseMappingOfEveryCodePoint) {
  // Every scalar value but the line feed, one per line: a line feed breaks the context that
  // final-sigma lowercasing looks at, so each line maps as the character alone does.
  std::vector<const Json*> rows(0x110000, nullptr);
  // The pointers lead into the static table and so outlive this loop. A code point left at nullptr
  // has no row and is expected to map to itself.
  for (const auto& row : golden()["case_map"]) rows[row[0].get<std::size_t>()] = &row;
  std::u32string all;
  std::vector<char32_t> order;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    // Surrogates have no UTF-8 form and would come back as U+FFFD. The line feed is the separator
    // here and is checked on its own at the end.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == U'\n') continue;
    all.push_back(cp);
    all.push_back(U'\n');
    order.push_back(cp);
  }
  const std::string joined = from_u32(all);
  // The order has to match the row's columns: column 0 is the code point, and kind 0, 1, 2 reads
  // columns 1, 2, 3.
  const std::string mapped[3] = {lower(joined), upper(joined), casefold(joined)};
  std::size_t at[3] = {0, 0, 0};
  for (const char32_t cp : order) {
    const Json* row = rows[cp];
    for (int kind = 0; kind < 3; ++kind) {
      // A mapping may change the length, as ß becomes SS in upper case, so each result is found by
      // its line end and not by a fixed offset. Every mapping keeps its own position in at.
      const std::size_t eol = mapped[kind].find('\n', at[kind]);
      ASSERT_NE(eol, std::string::npos);
      const std::string_view got = std::string_view(mapped[kind]).substr(at[kind], eol - at[kind]);
      at[kind] = eol + 1;
      const std::string expected = row ? (*row)[kind + 1].get<std::string>() : cp_string(cp);
      ASSERT_EQ(got, expected) << "mapping " << kind << " of U+" << std::hex << static_cast<unsigned>(cp);
    }
  }
  // Each position must have reached the end, or the mapped text holds more lines than were put in.
  for (int kind = 0; kind < 3; ++kind) EXPECT_EQ(at[kind], mapped[kind].size());
  EXPECT_EQ(lower("\n"), "\n");
}

std::vector<std::string> strings(const Json& list) { return list.get<std::vector<std::string>>(); }

TEST(TextGolden, StringOperations) {
  for (const auto& c : golden()["text"]) {
    const std::string op = c["op"], in = c["in"];
    SCOPED_TRACE(c.dump());
    // A missing or null "chars" selects the overload that strips white space. An empty string is
    // still a value and goes to the overload taking a character set.
    const auto chars = [&]() -> std::optional<std::string> {
      if (!c.contains("chars") || c["chars"].is_null()) return std::nullopt;
      return c["chars"].get<std::string>();
    };
    if (op == "length") {
      EXPECT_EQ(length(in), c["out"].get<std::size_t>());
    } else if (op == "isspace") {
      EXPECT_EQ(is_space(std::string_view(in)), c["out"].get<bool>());
    } else if (op == "strip") {
      EXPECT_EQ(chars() ? strip(in, *chars()) : strip(in), c["out"]);
    } else if (op == "lstrip") {
      EXPECT_EQ(chars() ? lstrip(in, *chars()) : lstrip(in), c["out"]);
    } else if (op == "rstrip") {
      EXPECT_EQ(chars() ? rstrip(in, *chars()) : rstrip(in), c["out"]);
    } else if (op == "split") {
      const int maxsplit = c["maxsplit"];
      // A null separator selects the overload without one, which is a different rule from
      // splitting at a given string.
      const auto got = c["sep"].is_null() ? split(in, maxsplit) : split(in, c["sep"].get<std::string>(), maxsplit);
      EXPECT_EQ(got, strings(c["out"]));
    } else if (op == "splitlines") {
      EXPECT_EQ(splitlines(in, c["keepends"].get<bool>()), strings(c["out"]));
    } else if (op == "lower") {
      EXPECT_EQ(lower(in), c["out"]);
    } else if (op == "upper") {
      EXPECT_EQ(upper(in), c["out"]);
    } else if (op == "casefold") {
      EXPECT_EQ(casefold(in), c["out"]);
    } else if (op == "nfkc") {
      EXPECT_EQ(nfkc(in), c["out"]);
    } else if (op == "nfc") {
      EXPECT_EQ(nfc(in), c["out"]);
    } else if (op == "slice") {
      const auto end = c["end"].is_null() ? std::nullopt : std::optional<std::ptrdiff_t>(c["end"].get<long>());
      EXPECT_EQ(slice(in, c["start"].get<long>(), end), c["out"]);
    } else if (op == "head") {
      EXPECT_EQ(head(in, c["n"].get<std::size_t>()), c["out"]);
    } else if (op == "tail") {
      EXPECT_EQ(tail(in, c["n"].get<std::size_t>()), c["out"]);
    } else if (op == "replace") {
      EXPECT_EQ(replace_all(in, c["old"].get<std::string>(), c["new"].get<std::string>()), c["out"]);
    } else {
      // A new operation in the golden file fails here instead of passing unchecked.
      ADD_FAILURE() << "unknown op " << op;
    }
  }
}

TEST(Text, CodePointIndexConvertsBothWays) {
  // The literal is split before b because a hex escape takes as many hex digits as follow, and b
  // is one.
  const std::string s = "a中😀é\xff" "b";  // 1, 3, 4, 2, 1 (invalid), 1 bytes
  const CodePointIndex index(s);
  ASSERT_EQ(index.code_points(), 6u);
  // Running sums of the byte lengths: 0, 0+1, 1+3, 4+4, 8+2, 10+1. The last character ends at 12,
  // the size of s.
  const std::vector<std::size_t> starts = {0, 1, 4, 8, 10, 11};
  for (std::size_t cp = 0; cp < starts.size(); ++cp) {
    EXPECT_EQ(index.to_byte(cp), starts[cp]);
    EXPECT_EQ(index.to_code_point(starts[cp]), cp);
  }
  EXPECT_EQ(index.to_code_point(2), 1u);  // inside 中
  EXPECT_EQ(index.to_code_point(7), 2u);  // inside 😀
  EXPECT_EQ(index.to_code_point(s.size()), 6u);
  // Positions past the end are clamped in both directions: byte 17 gives 6 and code point 100
  // gives byte 12.
  EXPECT_EQ(index.to_code_point(s.size() + 5), 6u);
  EXPECT_EQ(index.to_byte(6), s.size());
  EXPECT_EQ(index.to_byte(100), s.size());
  const CodePointIndex empty("");
  EXPECT_EQ(empty.code_points(), 0u);
  EXPECT_EQ(empty.to_byte(0), 0u);
  EXPECT_EQ(empty.to_code_point(0), 0u);
}

TEST(Text, EncodingReplacesUnencodableCodePoints) {
  EXPECT_EQ(from_u32(U"a\U0001F600中"), "a😀中");
  EXPECT_EQ(to_u32("a😀中"), U"a\U0001F600中");
  // The surrogate and the value above 0x10FFFF each become one U+FFFD, and the A after them is
  // kept.
  EXPECT_EQ(from_u32(std::u32string{0xD800, 0x110000, 0x41}), "\uFFFD\uFFFDA");
  EXPECT_TRUE(valid_utf8("\uFFFD"));
  // These three bytes follow the UTF-8 bit pattern for U+D800, but a surrogate is not allowed in
  // UTF-8.
  EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));
}

TEST(Text, RejectsEmptySeparator) { EXPECT_THROW(split("a,b", "", -1), ValueError); }

TEST(Text, ComparesPrefixesAndJoins) {
  EXPECT_TRUE(starts_with("中文abc", "中"));
  EXPECT_FALSE(starts_with("中", "中文"));
  EXPECT_TRUE(ends_with("abc😀", "😀"));
  EXPECT_FALSE(ends_with("", "a"));
  EXPECT_EQ(join({"a", "", "中"}, ", "), "a, , 中");
  EXPECT_EQ(join({}, ","), "");
}

// A terminal line is cut by columns: Chinese takes two per character, accents none.
TEST(Text, FitsTextToTerminalColumns) {
  EXPECT_EQ(display_width("ab中文"), 6u);
  // The combining accent and the zero-width space take no column, which leaves 1 for the e.
  EXPECT_EQ(display_width("e\u0301\u200b"), 1u);
  // The first two characters fill 4 columns and the third would reach 6, so the cut falls at 4,
  // one short of the limit. With 7 columns the third character and the space after it fit exactly.
  EXPECT_EQ(fit_width("提取第 3 页", 5), "提取");
  EXPECT_EQ(fit_width("提取第 3 页", 7), "提取第 ");
  EXPECT_EQ(fit_width("abc", 10), "abc");
  EXPECT_EQ(fit_width("中", 1), "");
}

// Only A-Z change: bytes of other characters stay as they are, even where Unicode has a case.
TEST(Text, AsciiLowerChangesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("Content-TYPE: Bearer X9_z"), "content-type: bearer x9_z");
  EXPECT_EQ(ascii_lower("ÀÉ İ Straße"), "ÀÉ İ straße");
  // The explicit length keeps the NUL inside the string; without it the text would end after A.
  EXPECT_EQ(ascii_lower(std::string("A\0\xffZ", 4)), std::string("a\0\xffz", 4));
  EXPECT_EQ(ascii_lower('Q'), 'q');
  EXPECT_EQ(ascii_lower('['), '[');  // just after Z
  EXPECT_EQ(ascii_lower('@'), '@');  // just before A
  EXPECT_TRUE(is_ascii(""));
  EXPECT_TRUE(is_ascii(std::string("\x7f\0", 2)));
  EXPECT_FALSE(is_ascii("abc\x80"));
}

TEST(Text, DecimalValueOfDigitsOfEveryScript) {
  // Covers both ends of digit ranges and their neighbours: U+0660 to U+0669 give 0 to 9, while
  // U+065F and U+066A give -1. U+1D7D8 lies ten after U+1D7CE and starts again at 0. Superscript
  // two and the Roman numeral eight have numeric values but are not decimal digits, so they give
  // -1.
  const std::pair<char32_t, int> cases[] = {
      {U'0', 0},     {U'9', 9},     {0x0660, 0},  {0x0669, 9},   {0xFF15, 5},  {0x1D7CE, 0}, {0x1D7D8, 0},
      {0x1D7FF, 9},  {0x1FBF9, 9},  {U'/', -1},   {U':', -1},    {0x00B2, -1}, {0x2167, -1}, {0x065F, -1},
      {0x066A, -1},  {0x10FFFF, -1},
  };
  for (const auto& [cp, value] : cases) EXPECT_EQ(decimal_value(cp), value) << std::hex << static_cast<unsigned>(cp);
  EXPECT_TRUE(is_printable(U' '));
  EXPECT_FALSE(is_printable(0x00A0));
  EXPECT_FALSE(is_printable(0x10FFFF));
}

}  // namespace
}  // namespace rovuqx::text
