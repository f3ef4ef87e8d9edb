// Numbers of a text, each normalised as a decimal under the General Decimal Arithmetic default
// context (28 significant digits, half-even rounding, exponents -999999 to 999999): reduced and
// written in scientific-string form, as Python's Decimal(text).normalize() writes it.
#include <algorithm>
#include <string>

#include "base/text.h"
#include "code/paper_translation_units/paper_translation_units.h"
#include "code/paper_translation_units/paper_translation_units_internal.h"

namespace rovuqx::paper_translation {
namespace {

using Wide = __int128;

constexpr std::int64_t kPrecision = 28;
constexpr Wide kEmax = 999999;
constexpr Wide kEmin = -999999;
constexpr Wide kEtiny = kEmin - kPrecision + 1;
constexpr Wide kEtop = kEmax - kPrecision + 1;
// The limits of the decimal library's own exponent range: a text beyond them is no decimal at all.
constexpr Wide kMaxEmax = 999999999999999999;
constexpr Wide kMinEtiny = -1999999999999999997;
// Exponent digits beyond this magnitude only decide between the two failures above.
constexpr Wide kExponentCap = static_cast<Wide>(4000000000000000000);

struct Decimal {
  bool negative = false;
  std::string coefficient;  // ASCII digits without leading zeros ("0" for zero)
  Wide exponent = 0;
};

bool all_zeros(const std::string& digits, std::size_t from) {
  return digits.find_first_not_of('0', from) == std::string::npos;
}

// +1 when dropping the digits from `keep` on rounds the kept ones up, 0 when nothing is dropped
// but zeros, -1 when they are truncated (half-even).
int round_half_even(const std::string& digits, std::size_t keep) {
  const bool exact_half = digits[keep] == '5' && all_zeros(digits, keep + 1);
  if (exact_half && (keep == 0 || (digits[keep - 1] - '0') % 2 == 0)) return -1;
  if (digits[keep] >= '5') return 1;
  return all_zeros(digits, keep) ? 0 : -1;
}

std::string increment(std::string digits) {
  for (std::size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return digits;
    }
    digits[i] = '0';
  }
  return "1" + digits;
}

std::string wide_text(Wide value) {
  if (value == 0) return "0";
  const bool negative = value < 0;
  std::string out;
  for (Wide v = negative ? -value : value; v > 0; v /= 10) out.insert(out.begin(), static_cast<char>('0' + v % 10));
  return negative ? "-" + out : out;
}

// Decimal digits of any script as ASCII; none when a character is no decimal digit.
std::optional<std::string> ascii_digits(std::string_view digits) {
  std::string out;
  for (char32_t cp : text::to_u32(digits)) {
    const int value = text::decimal_value(cp);
    if (value < 0) return std::nullopt;
    out += static_cast<char>('0' + value);
  }
  return out;
}

// The number text as the decimal library reads it: sign, digits, optional fraction and exponent.
std::optional<Decimal> parse(std::string_view number) {
  Decimal d;
  std::size_t at = 0;
  if (at < number.size() && (number[at] == '+' || number[at] == '-')) d.negative = number[at++] == '-';
  const std::size_t e = number.find_first_of("eE", at);
  const std::string_view mantissa = number.substr(at, e == std::string_view::npos ? std::string_view::npos : e - at);
  const std::size_t dot = mantissa.find('.');
  const auto whole = ascii_digits(mantissa.substr(0, dot));
  const auto fraction = ascii_digits(dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1));
  if (!whole || !fraction || whole->size() + fraction->size() == 0) return std::nullopt;
  Wide exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = number.substr(e + 1);
    bool minus = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      minus = digits.front() == '-';
      digits.remove_prefix(1);
    }
    const auto ascii = ascii_digits(digits);
    if (!ascii || ascii->empty()) return std::nullopt;
    for (char c : *ascii) exponent = std::min<Wide>(exponent * 10 + (c - '0'), kExponentCap);
    if (minus) exponent = -exponent;
  }
  std::string coefficient = *whole + *fraction;
  const std::size_t first = coefficient.find_first_not_of('0');
  d.coefficient = first == std::string::npos ? "0" : coefficient.substr(first);
  d.exponent = exponent - static_cast<Wide>(fraction->size());
  const Wide adjusted = d.exponent + static_cast<Wide>(d.coefficient.size()) - 1;
  if (adjusted > kMaxEmax || d.exponent < kMinEtiny) return std::nullopt;
  return d;
}

// Rounding to the context's precision and range, then the removal of trailing zeros; none on
// overflow.
std::optional<Decimal> reduce(Decimal d) {
  if (d.coefficient == "0") return Decimal{d.negative, "0", 0};
  const Wide length = static_cast<Wide>(d.coefficient.size());
  Wide exp_min = length + d.exponent - kPrecision;
  if (exp_min > kEtop) return std::nullopt;
  if (exp_min < kEtiny) exp_min = kEtiny;
  if (d.exponent < exp_min) {
    Wide keep = length + d.exponent - exp_min;
    if (keep < 0) {
      d.coefficient = "1";
      d.exponent = exp_min - 1;
      keep = 0;
    }
    const std::size_t kept = static_cast<std::size_t>(keep);
    std::string digits = d.coefficient.substr(0, kept);
    if (digits.empty()) digits = "0";
    if (round_half_even(d.coefficient, kept) > 0) {
      digits = increment(digits);
      if (static_cast<Wide>(digits.size()) > kPrecision) {
        digits.pop_back();
        ++exp_min;
      }
    }
    if (exp_min > kEtop) return std::nullopt;
    d.coefficient = digits;
    d.exponent = exp_min;
    if (d.coefficient == "0") return Decimal{d.negative, "0", 0};
  }
  while (d.coefficient.size() > 1 && d.coefficient.back() == '0' && d.exponent < kEmax) {
    d.coefficient.pop_back();
    ++d.exponent;
  }
  return d;
}

std::string scientific(const Decimal& d) {
  const Wide digits = static_cast<Wide>(d.coefficient.size());
  const Wide left = d.exponent + digits;
  const Wide dot = d.exponent <= 0 && left > -6 ? left : 1;
  std::string whole, fraction;
  if (dot <= 0) {
    whole = "0";
    fraction = "." + std::string(static_cast<std::size_t>(-dot), '0') + d.coefficient;
  } else if (dot >= digits) {
    whole = d.coefficient + std::string(static_cast<std::size_t>(dot - digits), '0');
  } else {
    whole = d.coefficient.substr(0, static_cast<std::size_t>(dot));
    fraction = "." + d.coefficient.substr(static_cast<std::size_t>(dot));
  }
  std::string exponent;
  if (left != dot) {
    const Wide shown = left - dot;
    exponent = std::string("E") + (shown >= 0 ? "+" : "") + wide_text(shown);
  }
  return (d.negative ? "-" : "") + whole + fraction + exponent;
}

}  // namespace

namespace detail {

std::optional<std::string> normalize_decimal(std::string_view number) {
  const auto parsed = parse(number);
  if (!parsed) return std::nullopt;
  const auto reduced = reduce(*parsed);
  if (!reduced) return std::nullopt;
  return scientific(*reduced);
}

Tally numbers(std::string_view text) {
  static const rx::Regex& number = pattern("numbers");
  Tally out;
  for (const rx::Match& m : number.finditer(text)) {
    std::string digits(m.group());
    digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
    // A text the decimal reading refuses, or whose value overflows the context, counts as written.
    out.add(normalize_decimal(digits).value_or(std::string(m.group())));
  }
  return out;
}

}  // namespace detail
}  // namespace rovuqx::paper_translation
