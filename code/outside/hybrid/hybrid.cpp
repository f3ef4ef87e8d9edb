/*
 * Tests the font name first and walks the text's code points only when that misses, so a span with
 * empty text in a math font still counts.
 */
#include "code/outside/hybrid/hybrid.h"

#include "base/rx.h"
#include "base/text.h"

namespace rovuqx::hybrid {

namespace {

const rx::Regex& math_font() {
  // Searched without anchors, so a prefix or a size suffix around the family name does not matter.
  static const rx::Regex re(R"(CM(?:MI|SY|EX|BSY)|Math|Symbol|MSBM|MSAM|EUFM|EUSM|RSFS|STIXGeneral|Euclid|MTMI|MTSY|TeXGyre\w*Math)",
                            rx::IGNORECASE);
  return re;
}

// ASCII signs such as "=" and "+" are left out on purpose of the result: "n = 4" in prose stays
// text.
bool math_char(char32_t c) {
  return (c >= 0x0391 && c <= 0x03A9) || (c >= 0x03B1 && c <= 0x03C9) || c == 0x03D1 || c == 0x03D5 ||
         c == 0x03D6 || c == 0x03F0 || c == 0x03F1 || c == 0x03F5 ||  // Greek letters and variants
         c == 0x00AC || c == 0x00B1 || c == 0x00D7 || c == 0x00F7 ||  // ¬ ± × ÷
         (c >= 0x2190 && c <= 0x21FF) ||                              // arrows
         (c >= 0x2200 && c <= 0x22FF) ||                              // mathematical operators
         (c >= 0x27C0 && c <= 0x27EF) || (c >= 0x2980 && c <= 0x2AFF) ||
         (c >= 0x1D400 && c <= 0x1D7FF);                              // mathematical letters
}

}  // namespace

bool is_math(const pdf::Span& span) {
  if (math_font().search(span.font)) return true;
  for (char32_t c : text::to_u32(span.text)) {
    if (math_char(c)) return true;
  }
  return false;
}

}  // namespace rovuqx::hybrid
