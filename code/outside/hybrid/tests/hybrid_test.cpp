/*
 * Runs is_math over a table in which the math rows isolate one cause each: a telling font with
 * plain text, or a plain font with one telling character. The first two rows guard against false
 * hits on digits, "=" and accented letters.
 */
#include "code/outside/hybrid/hybrid.h"

#include <gtest/gtest.h>

namespace rovuqx::hybrid {
namespace {

pdf::Span span(std::string font, std::string text) {
  pdf::Span s;
  s.font = std::move(font);
  s.text = std::move(text);
  // A filler value; is_math reads only the font and the text.
  s.size = 10;
  return s;
}

TEST(IsMath, FontsAndCharacters) {
  const struct {
    const char* font;
    const char* text;
    bool math;
  } cases[] = {
      {"Times-Roman", "Ordinary words, 3.5 per cent (n = 4 is prose too).", false},
      {"NimbusRomNo9L-Regu", "naïve café", false},
      {"CMMI10", "x", true},
      {"cmsy10", "a", true},
      {"CMEX10", "", true},
      {"MSBM10", "R", true},
      {"CambriaMath", "y", true},
      {"Symbol", "a", true},
      {"Times-Roman", "with α inside", true},
      {"Times-Roman", "a ≤ b", true},
      {"Times-Roman", "x → y", true},
      {"Times-Roman", "3 × 4", true},
      {"Times-Roman", "\xF0\x9D\x91\xA5", true},  // U+1D465 mathematical italic x
  };
  for (const auto& c : cases) EXPECT_EQ(is_math(span(c.font, c.text)), c.math) << c.font << " " << c.text;
}

}  // namespace
}  // namespace rovuqx::hybrid
