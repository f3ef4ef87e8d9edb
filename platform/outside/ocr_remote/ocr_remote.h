// Online document recognition, the half below the online client: which online models the
// recognition path can drive, and the request that asks one of them to read an image. Sending it
// is the client's part (remote_models::recognize), which lies above this layer.
//
// supported_model(model) is true when the online model id names a document-recognition model
// (page OCR) that the online recognition path supports: the Qwen-VL-OCR, PaddleOCR-VL and
// DeepSeek-OCR families, in any letter case, with or without a "vendor/" prefix and with dated or
// "-latest" variants. The empty id is no model.
//
// recognition_messages(image, prompt) is one user message holding the image (PNG or JPEG bytes,
// told by their first bytes, as a base64 data URL) and then the prompt as text.
//
// test_image() is a built-in PNG that shows the formula 2 + 3 = 5, for the profile self-test.
//
// Every function is pure and thread-safe and raises none of its own; results are owned by the caller
// (test_image() returns one shared, immutable text).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace rovuqx::ocr_remote {

bool supported_model(std::string_view model);

// The chat messages that ask an online recognition model to read `image` (PNG or JPEG bytes) under
// `prompt`.
Json recognition_messages(std::string_view image, std::string_view prompt);

const std::string& test_image();

}  // namespace rovuqx::ocr_remote
