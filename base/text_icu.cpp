// Case mapping and normalisation of base/text.h, on ICU with the root locale (rovuqx_base_icu).
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/errors.h"
#include "base/text.h"

namespace rovuqx::text {
namespace {

std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

icu::UnicodeString from_utf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

// Invalid bytes become U+FFFD first, as everywhere in text.h.
icu::UnicodeString to_icu(std::string_view s) { return valid_utf8(s) ? from_utf8(s) : from_utf8(from_u32(to_u32(s))); }

std::string normalize(std::string_view s, bool compat) {
  // ASCII text is already in both NFC and NFKC, so it skips ICU and its data.
  if (is_ascii(s)) return std::string(s);
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns these shared instances; they must not be deleted here.
  const icu::Normalizer2* n =
      compat ? icu::Normalizer2::getNFKCInstance(status) : icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) throw RuntimeError("Unicode 规范化数据不可用");
  icu::UnicodeString result = n->normalize(to_icu(s), status);
  if (U_FAILURE(status)) throw RuntimeError("Unicode 规范化失败");
  return to_utf8(result);
}

// Terminal columns of one code point: marks that sit on the previous character, format and control
// characters take 0, so "e" followed by U+0301 measures 1 and a tab 0.
std::size_t columns_of(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  switch (u_charType(c)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_FORMAT_CHAR:
    case U_CONTROL_CHAR:
      return 0;
    default:
      break;
  }
  const auto width = static_cast<UEastAsianWidth>(u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH));
  // Ambiguous-width characters fall under 1 with the rest; "中" is wide and gives 2.
  return width == U_EA_WIDE || width == U_EA_FULLWIDTH ? 2 : 1;
}

}  // namespace

std::size_t display_width(std::string_view s) {
  std::size_t total = 0;
  for (char32_t cp : to_u32(s)) total += columns_of(cp);
  return total;
}

std::string fit_width(std::string_view s, std::size_t columns) {
  std::string out;
  std::size_t used = 0;
  for (char32_t cp : to_u32(s)) {
    // Counted before appending, so a wide character that would straddle the limit is left out:
    // "中文" in 3 columns reaches 2, then 4, and yields "中". Zero-width marks after the last fitting
    // character are still kept.
    used += columns_of(cp);
    if (used > columns) break;
    append_utf8(out, cp);
  }
  return out;
}

std::string lower(std::string_view s) {
  if (is_ascii(s)) return ascii_lower(s);
  // The root locale keeps the result independent of the system's language; Turkish rules would
  // turn "I" into a dotless "ı".
  return to_utf8(to_icu(s).toLower(icu::Locale::getRoot()));
}

std::string upper(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& ch : out)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return out;
  }
  // The result can be longer than the input: "ß" becomes "SS".
  return to_utf8(to_icu(s).toUpper(icu::Locale::getRoot()));
}

std::string casefold(std::string_view s) {
  if (is_ascii(s)) return ascii_lower(s);
  // Folding is for comparing, not display: "ß" becomes "ss", which lower() leaves as it is.
  return to_utf8(to_icu(s).foldCase(U_FOLD_CASE_DEFAULT));
}

std::string nfkc(std::string_view s) { return normalize(s, true); }
std::string nfc(std::string_view s) { return normalize(s, false); }

// Compared with ICU's sentinel because 0 is a real value; "½" counts as well as digits.
bool is_numeric(char32_t cp) { return u_getNumericValue(static_cast<UChar32>(cp)) != U_NO_NUMERIC_VALUE; }

// Any letter category matches, so ideographs do, while digits and combining marks don't.
bool is_alpha(char32_t cp) { return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_L_MASK) != 0; }

}  // namespace rovuqx::text
