// Online document recognition: which online models the recognition path can drive, and reading
// one image with such a model.
//
// supported_model(model) is true when the online model id names a document-recognition model
// (page OCR) that the online recognition path supports: the Qwen-VL-OCR, PaddleOCR-VL and
// DeepSeek-OCR families, in any letter case, with or without a "vendor/" prefix and with dated or
// "-latest" variants. The empty id is no model. Pure and thread-safe; never raises.
//
// recognize(image, prompt, model, snapshot, max_tokens) sends the image (PNG or JPEG bytes, as a
// data URL) and the prompt as one user message to the online service of the credential snapshot
// (none: the active profile) through remote_models' completion policy, without thinking members,
// and returns the recognised text, trimmed. Its failures are remote_models' value errors (an
// answer cut by the output limit among them). Thread-safe.
//
// test_image() is a built-in PNG that shows the formula 2 + 3 = 5, for the profile self-test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace rovuqx::ocr_remote {

bool supported_model(std::string_view model);

// The chat messages that ask an online recognition model to read `image` (PNG or JPEG bytes) under
// `prompt`; the caller sends them through the online client.
Json recognition_messages(std::string_view image, std::string_view prompt);

const std::string& test_image();

}  // namespace rovuqx::ocr_remote
