/*
 * Applies Python's rules to JSON values: truth, text forms, conversion to numbers, and rounding.
 * One recursive printer, append_repr, builds the text forms, and str differs from repr only for a
 * top-level string. Both number parsers first reduce their text to ASCII, so their later steps
 * work on single bytes; to_int and to_float send strings through them. decimal_literal makes
 * doubles for parse_float and also for round_half_even, which rounds a string of digits and reads
 * it back. Nothing is kept between calls. A failed conversion is an empty optional, while printing
 * and rounding raise.
 */
#include "base/py.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/errors.h"
#include "base/text.h"

namespace rovuqx::py {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, char prefix, char32_t cp, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

// The first pass looks for quotes, because the outer quote must be known before any byte is
// escaped. Double quotes are used only when the data holds a single quote and no double one; with
// both present, the outer quote is single and inner single quotes get a backslash.
std::string repr_bytes(const Json::binary_t& bytes) {
  bool has_single = false;
  bool has_double = false;
  for (auto b : bytes) {
    has_single = has_single || b == '\'';
    has_double = has_double || b == '"';
  }
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out = "b";
  out += quote;
  for (auto b : bytes) {
    if (b == quote || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      // Bytes from 0x7F up are escaped as well, since they are not decoded as characters here:
      // 0xE9 becomes \xe9.
      out += "\\r";
    } else if (b < 0x20 || b >= 0x7F) {
      append_hex(out, 'x', b, 2);
    } else {
      out += static_cast<char>(b);
    }
  }
  out += quote;
  return out;
}

// Appends to one shared string instead of joining the results of nested calls. It goes one call
// deeper for each nested array or object, so stack use grows with the depth of the value.
void append_repr(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "None";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "True" : "False";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      out += json::float_repr(value.get<double>());
      return;
    case Json::value_t::string:
      // Strings inside containers are quoted even when the caller asked for str(): an array
      // holding a prints as ['a'].
      out += repr_string(value.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += repr_string(key);
        out += ": ";
        append_repr(out, item);
      }
      out += '}';
      return;
    }
    case Json::value_t::binary:
      // Binary values carry either raw bytes or a big integer, so the kind is tested first;
      // otherwise a large number would print as a bytes literal.
      out += json::is_big_integer(value) ? json::big_integer_digits(value) : repr_bytes(value.get_binary());
      return;
    case Json::value_t::discarded:
      break;
  }
  throw ValueError("无效的 JSON 值没有文本形式");
}

// Python's first step of int() and float(): Unicode whitespace becomes ' ' and Unicode decimal
// digits become ASCII digits; any other non-ASCII character makes the text invalid.
std::optional<std::string> to_ascii_number_text(std::string_view text) {
  // ASCII text needs no decoding. Its whitespace and invalid characters are left for the callers
  // to judge.
  if (text::is_ascii(text)) return std::string(text);
  std::string out;
  for (char32_t cp : text::to_u32(text)) {
    if (cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (text::is_space(cp)) {
      out += ' ';
    } else if (const int digit = text::decimal_value(cp); digit >= 0) {
      // For example, the Arabic-Indic digit U+0663 has the decimal value 3 and becomes '3'.
      out += static_cast<char>('0' + digit);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The ASCII whitespace that int() and float() strip after the step above.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// The result is a view into s, so the text behind s must outlive it.
std::string_view strip_ascii(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Only a is lowered, so b must be passed in lower case.
bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (text::ascii_lower(a[k]) != b[k]) return false;
  }
  return true;
}

// A decimal literal (digits, optional point, optional exponent; no sign, no underscores) read
// with correct rounding; overflow gives infinity and underflow zero, as float() does.
std::optional<double> decimal_literal(std::string_view s) {
  std::size_t i = 0;
  const std::size_t int_begin = i;
  while (i < s.size() && digit(s[i])) ++i;
  const std::size_t int_end = i;
  std::size_t frac_begin = i;
  std::size_t frac_end = i;
  if (i < s.size() && s[i] == '.') {
    frac_begin = ++i;
    while (i < s.size() && digit(s[i])) ++i;
    frac_end = i;
  }
  // A digit is needed on at least one side of the point: "5." and ".5" pass, "." does not.
  if (int_end == int_begin && frac_end == frac_begin) return std::nullopt;
  std::int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    const std::size_t exp_begin = i;
    while (i < s.size() && digit(s[i])) {
      // The exponent stops growing once it reaches 1,000,000,000, so a very long one cannot
      // overflow int64. The remaining digits are still consumed and checked.
      if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
      ++i;
    }
    // "1e" and "1e+" are refused as a whole; from_chars alone would accept the 1 and stop before
    // the e.
    if (i == exp_begin) return std::nullopt;
    if (negative) exp = -exp;
  }
  if (i != s.size()) return std::nullopt;

  // Decimal exponent of the leading significant digit, to tell overflow from underflow.
  std::optional<std::int64_t> magnitude;
  for (std::size_t k = int_begin; k < int_end && !magnitude; ++k) {
    // In "123.4e2" the 1 gives 2 + 3 - 1 = 4, and the value is indeed 1.234e4.
    if (s[k] != '0') magnitude = exp + static_cast<std::int64_t>(int_end - k) - 1;
  }
  for (std::size_t k = frac_begin; k < frac_end && !magnitude; ++k) {
    // In "0.005" the 5 is two places after the first fraction digit: 0 - 2 - 1 = -3, for 5e-3.
    if (s[k] != '0') magnitude = exp - static_cast<std::int64_t>(k - frac_begin) - 1;
  }
  // With no significant digit the value is zero whatever the exponent, so "0e999" is 0.0 and not
  // an overflow.
  if (!magnitude) return 0.0;
  // Finite doubles end near 1.8e308 and 4.9e-324, so a bound of 400 decides only clear cases and
  // leaves the edges to from_chars.
  if (*magnitude > 400) return std::numeric_limits<double>::infinity();
  if (*magnitude < -400) return 0.0;
  double value = 0.0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow with the same code and leaves value unchanged, so
    // the magnitude decides between them.
    return *magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

[[noreturn]] void round_overflow() { throw ValueError("舍入结果超出浮点数的范围"); }

}  // namespace

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      // nan differs from 0.0 and so is true, as in Python; -0.0 is false.
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    case Json::value_t::binary:
      // Covers raw bytes and big integers alike; only the stored length counts.
      return !value.get_binary().empty();
  }
  return false;
}

std::string str_or_empty(const Json& value) { return value.is_null() ? std::string() : str(value); }

std::string str(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return repr(value);
}

std::string repr(const Json& value) {
  std::string out;
  append_repr(out, value);
  return out;
}

// Decodes to code points first, because quoting, printability and escape width are decided per
// character. The quote rule is that of repr_bytes: it's prints as "it's".
std::string repr_string(std::string_view text) {
  const std::u32string cps = text::to_u32(text);
  bool has_single = false;
  bool has_double = false;
  for (char32_t cp : cps) {
    has_single = has_single || cp == U'\'';
    has_double = has_double || cp == U'"';
  }
  const char32_t quote = has_single && !has_double ? U'"' : U'\'';
  std::string out;
  out.reserve(text.size() + 2);
  out += static_cast<char>(quote);
  for (char32_t cp : cps) {
    if (cp == quote || cp == U'\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F) {
      append_hex(out, 'x', cp, 2);
    } else if (cp < 0x7F || text::is_printable(cp)) {
      text::append_utf8(out, cp);
    } else if (cp <= 0xFF) {
      append_hex(out, 'x', cp, 2);
    } else if (cp <= 0xFFFF) {
      append_hex(out, 'u', cp, 4);
    } else {
      append_hex(out, 'U', cp, 8);
    }
  }
  out += static_cast<char>(quote);
  return out;
}

// Collects the digits as an unsigned magnitude and applies the sign last, because the lowest int64
// has no positive counterpart.
std::optional<std::int64_t> parse_int(std::string_view text) {
  const auto ascii = to_ascii_number_text(text);
  if (!ascii) return std::nullopt;
  const std::string_view s = strip_ascii(*ascii);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // Requiring a digit here refuses empty text and a lone sign. It also means that an underscore
  // met in the loop has a digit before it.
  if (i == s.size() || !digit(s[i])) return std::nullopt;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (s[i] == '_') {
      // Single underscores between digits only.
      if (i + 1 == s.size() || !digit(s[i + 1])) return std::nullopt;
      continue;
    }
    if (!digit(s[i])) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(s[i] - '0');
    // Tested before multiplying, since the product would wrap. After an overflow the magnitude is
    // meaningless, and the flag keeps it from being returned.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
    magnitude = magnitude * 10 + d;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A negative number may be one larger: 9223372036854775808 is accepted only with a minus sign.
  if (overflow || magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  // The unsigned subtraction wraps to the two's complement form, so a magnitude of 2^63 becomes
  // the lowest int64 without signed overflow.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

std::optional<double> parse_float(std::string_view text) {
  auto ascii = to_ascii_number_text(text);
  if (!ascii) return std::nullopt;
  if (ascii->find('_') != std::string::npos) {
    // Each underscore sits between two digits; then they are dropped.
    std::string joined;
    for (std::size_t k = 0; k < ascii->size(); ++k) {
      const char c = (*ascii)[k];
      if (c != '_') {
        joined += c;
        continue;
      }
      // The position tests come before the neighbour reads, so no index leaves the text. "1_000.5"
      // becomes "1000.5", while "_1" and "1_.5" are refused.
      if (k == 0 || !digit((*ascii)[k - 1]) || k + 1 == ascii->size() || !digit((*ascii)[k + 1])) {
        return std::nullopt;
      }
    }
    *ascii = std::move(joined);
  }
  std::string_view s = strip_ascii(*ascii);
  bool negative = false;
  // The sign is taken off here because neither the word comparisons nor decimal_literal accept
  // one. A second sign, as in "+-1", therefore fails.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::optional<double> value;
  if (equal_nocase(s, "inf") || equal_nocase(s, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (equal_nocase(s, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    value = decimal_literal(s);
  }
  if (!value) return std::nullopt;
  // Negating at the end keeps the sign of zero: "-0" gives -0.0.
  return negative ? -*value : *value;
}

std::optional<std::int64_t> to_int(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      // Values from 2^63 up have no int64 form.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      const double t = std::trunc(value.get<double>());
      // Doubles in [-2^63, 2^63) convert exactly; nan fails both comparisons.
      if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return std::nullopt;
      return static_cast<std::int64_t>(t);
    }
    case Json::value_t::string:
      return parse_int(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

std::optional<double> to_float(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer:
      // Integers beyond 2^53 may lose their last digits: 9007199254740993 becomes
      // 9007199254740992.
      return static_cast<double>(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return static_cast<double>(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return value.get<double>();
    case Json::value_t::string:
      return parse_float(value.get_ref<const std::string&>());
    case Json::value_t::binary: {
      // float() of an integer too large for a double raises OverflowError.
      if (!json::is_big_integer(value)) return std::nullopt;
      // The dereference relies on the digits being a plain decimal integer, which parse_float
      // accepts. Overflow comes back as infinity, not as an empty result, and is tested next.
      const double d = *parse_float(json::big_integer_digits(value));
      if (std::isinf(d)) return std::nullopt;
      return d;
    }
    default:
      return std::nullopt;
  }
}

// Rounds the exact decimal digits rather than scaling by a power of ten, which would add an error
// of its own. 2.675 is stored slightly below that value, so two digits give 2.67. A negative
// ndigits rounds left of the point: 1250 with -2 keeps "12", sees a tie after an even digit and
// gives 1200.
double round_half_even(double value, int ndigits) {
  if (!std::isfinite(value)) return value;
  // Beyond these every double rounds to itself, or to a zero of its sign.
  if (ndigits > 323) return value;
  if (ndigits < -308) return 0.0 * value;

  // The exact decimal expansion of |value|: it has as many fraction digits as the double has
  // binary fraction digits, so "%.*f" with that precision prints it without rounding.
  const double magnitude = std::fabs(value);
  int binary_exp = 0;
  const double fraction = std::frexp(magnitude, &binary_exp);
  // The fraction lies in [0.5, 1), so scaling by 2^53 gives an exact integer. Removing its
  // trailing zero bits leaves the true count of binary fraction digits: 0.375 is 3 * 2^-3 and has
  // 3.
  auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  int fraction_bits = 0;
  if (mantissa != 0) {
    int low = binary_exp - 53;
    while ((mantissa & 1) == 0) mantissa >>= 1, ++low;
    fraction_bits = low < 0 ? -low : 0;
  }
  // Nothing would be cut off. This also returns whole numbers, zero included, when ndigits is not
  // negative.
  if (ndigits >= fraction_bits) return value;
  // At most 309 integer digits, the point and 1074 fraction digits.
  std::array<char, 1400> buf;
  const int length = std::snprintf(buf.data(), buf.size(), "%.*f", fraction_bits, magnitude);
  if (length <= 0 || static_cast<std::size_t>(length) >= buf.size()) throw RuntimeError("浮点数的十进制展开失败");

  // Digits without the decimal point (whatever the locale prints for it).
  std::string digits;
  std::size_t int_digits = 0;
  bool seen_point = false;
  for (int k = 0; k < length; ++k) {
    const char c = buf[static_cast<std::size_t>(k)];
    if (digit(c)) {
      digits += c;
      if (!seen_point) ++int_digits;
    } else {
      seen_point = true;
    }
  }
  const auto cut = static_cast<std::ptrdiff_t>(int_digits) + ndigits;  // digits kept
  std::string kept;
  // A negative cut means the value is less than a tenth of the rounding unit, so it becomes zero:
  // 5 with ndigits -2 has cut -1.
  if (cut >= 0) {
    kept = digits.substr(0, static_cast<std::size_t>(cut));
    const std::size_t c = static_cast<std::size_t>(cut);
    bool up = false;
    if (c < digits.size()) {
      const char next = digits[c];
      bool rest_nonzero = false;
      for (std::size_t k = c + 1; k < digits.size() && !rest_nonzero; ++k) rest_nonzero = digits[k] != '0';
      const bool last_odd = !kept.empty() && ((kept.back() - '0') & 1);
      // An exact tie goes up only after an odd digit: to two places 0.125 keeps "012" and gives
      // 0.12, while 0.375 keeps "037" and gives 0.38. Any nonzero digit after the 5 means it is no
      // tie.
      up = next > '5' || (next == '5' && (rest_nonzero || last_odd));
    }
    if (up) {
      // Carries through trailing nines: 99.5 keeps "99", which turns into "00" and then gets a
      // leading 1.
      std::size_t k = kept.size();
      while (k > 0 && kept[k - 1] == '9') kept[--k] = '0';
      if (k == 0) {
        kept = "1" + kept;
      } else {
        ++kept[k - 1];
      }
    }
  }
  if (kept.empty()) kept.push_back('0');
  // The exponent puts the decimal point back: "267" with two digits is read as 267e-2.
  kept += 'e';
  kept += std::to_string(-ndigits);
  const auto rounded = decimal_literal(kept);
  // Rounding up can leave the range: the largest double with ndigits -308 becomes 2e308.
  if (!rounded || std::isinf(*rounded)) round_overflow();
  // The work was done on the absolute value. Copying the sign also turns -0.4 into -0.0.
  return std::copysign(*rounded, value);
}

std::int64_t round_to_int(double value) {
  if (std::isnan(value)) throw ValueError("无法把 nan 舍入为整数");
  if (std::isinf(value)) throw ValueError("无法把无穷大舍入为整数");
  double rounded = std::round(value);
  // std::round sends halves away from zero, so ties are redone through half the value: 2.5 gives 2
  // * round(1.25) = 2, and 3.5 gives 2 * round(1.75) = 4.
  if (std::fabs(value - rounded) == 0.5) rounded = 2.0 * std::round(value / 2.0);
  // The upper bound is exclusive because 2^63 itself does not fit, and converting a double outside
  // the range is undefined.
  if (!(rounded >= -9223372036854775808.0 && rounded < 9223372036854775808.0)) {
    throw ValueError("舍入结果超出整数的范围");
  }
  return static_cast<std::int64_t>(rounded);
}

}  // namespace rovuqx::py
