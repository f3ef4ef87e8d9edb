// Helpers of the hybrid page rendering that other modules share.
//
// is_math(span): true when a text span of a PDF page is mathematical, either because its font is
// a math font (TeX's CMMI/CMSY/CMEX, the AMS symbol fonts, any "Math" or "Symbol" font, ...) or
// because it holds a character that only math uses in running text: Greek letters, operators,
// relations, arrows and the mathematical alphanumeric letters. Pure and thread-safe.
#pragma once

#include "platform/pdf/pdf.h"

namespace rovuqx::hybrid {

bool is_math(const pdf::Span& span);

}  // namespace rovuqx::hybrid
