// Crop prompts of the document OCR families and the conversion of their table and formula answers.
//
// prepare_crop(messages, family) rewrites the region task prompts of one chat request ("OCR:",
// "Formula Recognition:", "Table Recognition:", as exact text parts of a user message's content
// list) into the wording of the document model family ("xiaomi-ocr" has a table of its own, every
// other family shares one) and names the post-processing the answer needs: "otsl" for a
// xiaomi-ocr table, "formula" for a formula, none otherwise. The caller's messages are not changed.
// normalize_formula_number(text) writes a formula's number as \tag{n}: spaces inside a \tag's
// braces dropped, a final \eqno(n) rewritten. table_from_otsl(text) turns an OTSL table answer
// into one HTML table with rowspan/colspan, or raises ValueError with the Chinese sentence naming
// the defect.
//
// Pure functions over constant tables; any thread may call them. Results are owned by the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace rovuqx::region_cutouts {

// The rewritten messages and the result format ("otsl", "formula" or none).
std::pair<Json, std::optional<std::string>> prepare_crop(const Json& messages, std::string_view family);

// Never raises; text matching neither rule comes back unchanged.
std::string normalize_formula_number(std::string_view text);

// Raises ValueError: "表格识别结果为空，请核对原图", "表格识别缺少有效的单元格，请核对原图",
// "表格合并标记与文字冲突，请核对原图", "表格合并区域缺少起始单元格，请核对原图",
// "表格行列不齐，请核对原图", "表格合并区域不完整，请核对原图" (the first defect met wins).
std::string table_from_otsl(std::string_view text);

}  // namespace rovuqx::region_cutouts
