#include "platform/outside/ocr_remote/ocr_remote.h"

#include <string>

#include "base/text.h"

namespace rovuqx::ocr_remote {

namespace {

// Model families, case-folded; a variant continues the family name after a "-" (a date, a size,
// "latest"), so "qwen-vl-ocr-2025-04-13" is a variant and "qwen-vl-ocrx" is not.
constexpr std::string_view kFamilies[] = {"qwen-vl-ocr", "paddleocr-vl", "deepseek-ocr"};

}  // namespace

bool supported_model(std::string_view model) {
  std::string id = text::casefold(text::strip(model));
  const std::size_t slash = id.rfind('/');
  if (slash != std::string::npos) id.erase(0, slash + 1);
  for (std::string_view family : kFamilies) {
    if (id == family) return true;
    if (id.size() > family.size() + 1 && id.starts_with(family) && id[family.size()] == '-') return true;
  }
  return false;
}

}  // namespace rovuqx::ocr_remote
