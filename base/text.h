// Text in UTF-8, counted and cut in code points, with Python's str semantics.
//
// Lengths, cuts and offsets that the system counts in characters are code points. Invalid UTF-8
// is never thrown: each maximal invalid sequence counts as one U+FFFD, as Python's
// bytes.decode("utf-8", "replace") does, and functions returning text return it repaired.
// Thread-safe: no shared mutable state.
//
// Two parts: everything here is the portable core (rovuqx_base_core), except case mapping and
// normalisation (lower, upper, casefold, nfkc, nfc), which use ICU with the root locale and live in
// rovuqx_base_icu (text_icu.cpp). The character tables of is_printable and decimal_value are
// Python's own (tools/make_text_tables.py), so repr() and int() agree with Python exactly.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovuqx::text {

bool valid_utf8(std::string_view bytes);
std::u32string to_u32(std::string_view utf8);
std::string from_u32(std::u32string_view text);
void append_utf8(std::string& out, char32_t cp);

// Number of code points.
std::size_t length(std::string_view utf8);
// Python's text[start:end] in code points; negative indexes count from the end, out-of-range
// indexes are clamped. `end` none means to the end.
std::string slice(std::string_view utf8, std::ptrdiff_t start, std::optional<std::ptrdiff_t> end = {});
// The first / last `n` code points (text[:n]; text[-n:] for n > 0, and "" for n == 0).
std::string head(std::string_view utf8, std::size_t n);
std::string tail(std::string_view utf8, std::size_t n);

// Python's str.isspace for one character (the 29 code points, U+001C..U+001F included).
bool is_space(char32_t cp);
// Python's str.isspace on a whole text: true when non-empty and every character is whitespace.
bool is_space(std::string_view utf8);
// Python's str.isprintable for one character.
bool is_printable(char32_t cp);
// unicodedata.decimal(cp, -1): 0..9 for a decimal digit of any script, else -1.
int decimal_value(char32_t cp);
// str.isnumeric for one character: it has a Unicode numeric value (digits, numerals, 三, Ⅻ).
bool is_numeric(char32_t cp);
// str.isalpha for one character: a letter of any script (general category L*).
bool is_alpha(char32_t cp);
// str.isascii: every byte below 0x80 (true for "").
bool is_ascii(std::string_view bytes);

// A..Z to a..z, every other byte as it is: for protocol names (schemes, HTTP headers, tags)
// that compare without regard to ASCII case.
char ascii_lower(char c);
std::string ascii_lower(std::string_view bytes);

// str.strip() / lstrip() / rstrip(): without `chars`, Python whitespace; with it, those characters.
std::string strip(std::string_view utf8);
std::string lstrip(std::string_view utf8);
std::string rstrip(std::string_view utf8);
std::string strip(std::string_view utf8, std::string_view chars);
std::string lstrip(std::string_view utf8, std::string_view chars);
std::string rstrip(std::string_view utf8, std::string_view chars);

// str.split() on runs of whitespace (no empty parts); maxsplit < 0 means no limit.
std::vector<std::string> split(std::string_view utf8, int maxsplit = -1);
// str.split(sep, maxsplit); an empty sep raises ValueError.
std::vector<std::string> split(std::string_view utf8, std::string_view sep, int maxsplit = -1);
// str.splitlines(keepends): \n \r \r\n \v \f \x1c \x1d \x1e \x85 \u2028 \u2029.
std::vector<std::string> splitlines(std::string_view utf8, bool keepends = false);
// sep.join(parts)
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// --- rovuqx_base_icu --------------------------------------------------------------------------
// str.lower() / str.upper() / str.casefold() (full case mappings, as Python).
std::string lower(std::string_view utf8);
std::string upper(std::string_view utf8);
std::string casefold(std::string_view utf8);

// unicodedata.normalize("NFKC" / "NFC", text).
std::string nfkc(std::string_view utf8);
std::string nfc(std::string_view utf8);

// Columns a terminal gives the text: East Asian wide and fullwidth characters take two, combining
// marks, format and control characters none, every other character one.
std::size_t display_width(std::string_view utf8);
// The longest leading part of the text, in whole characters, that fits in `columns`.
std::string fit_width(std::string_view utf8, std::size_t columns);
// --- end of rovuqx_base_icu --------------------------------------------------------------------

// Byte-wise comparisons.
bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);
// str.replace(old, new) for every occurrence; an empty `old` inserts around every character.
std::string replace_all(std::string_view text, std::string_view old, std::string_view replacement);

// Byte offset <-> code point offset over one text, built once: O(n) to build, O(log n) lookups.
// The text must outlive nothing: the index keeps only offsets.
class CodePointIndex {
 public:
  explicit CodePointIndex(std::string_view utf8);
  // Code point offset of the character that starts at (or contains) this byte offset.
  std::size_t to_code_point(std::size_t byte_offset) const;
  // Byte offset where this code point offset starts (the text's size for the end).
  std::size_t to_byte(std::size_t code_point_offset) const;
  std::size_t code_points() const { return starts_.size(); }

 private:
  std::vector<std::size_t> starts_;  // byte offset of each code point
  std::size_t bytes_;
};

}  // namespace rovuqx::text
