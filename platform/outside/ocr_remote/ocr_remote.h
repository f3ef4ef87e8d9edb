// Online document recognition: which online models the recognition path can drive.
//
// supported_model(model) is true when the online model id names a document-recognition model
// (page OCR) that the online recognition path supports: the Qwen-VL-OCR, PaddleOCR-VL and
// DeepSeek-OCR families, in any letter case, with or without a "vendor/" prefix and with dated or
// "-latest" variants. The empty id is no model. Pure and thread-safe; never raises.
#pragma once

#include <string_view>

namespace rovuqx::ocr_remote {

bool supported_model(std::string_view model);

}  // namespace rovuqx::ocr_remote
