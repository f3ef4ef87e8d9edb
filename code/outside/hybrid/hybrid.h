// hybrid: the hybrid page rendering, and the helpers of it that other modules share.
//
// is_math(span): true when a text span of a PDF page is mathematical, either because its font is
// a math font (TeX's CMMI/CMSY/CMEX, the AMS symbol fonts, any "Math" or "Symbol" font, ...) or
// because it holds a character that only math uses in running text: Greek letters, operators,
// relations, arrows and the mathematical alphanumeric letters. Pure and thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/progress.h"
#include "code/engine_models/engine_models.h"
#include "platform/pdf/pdf.h"

namespace rovuqx::hybrid {

bool is_math(const pdf::Span& span);

// The least hybrid renderer (render_hybrid.cpp): the page's native Markdown `native` as the body,
// each display-math region that native extraction left for review (a "math-review" record of page
// `number` with a crop in `out`) read by the document model (kind "document", prompt "Formula
// Recognition:") and put in place as display math. A region whose reading fails or is no sound
// LaTeX keeps its native form and gets a "recognition-region-fallback" issue ({page, type, image,
// review_model, detail}). The readings run under the formula re-recognition step
// (engine::formula_recognition_stage), on the back end its route chooses. The page's records are those its baseline already added, so `records` is left as it is.
std::pair<std::string, Json> render_hybrid(const pdf::Page& page, const std::filesystem::path& out, int number,
                                           engine::Models& models, Json& records, const progress::Status& status,
                                           const std::string& native, const pdf::Page& image_page);

}  // namespace rovuqx::hybrid
