#include "platform/outside/ocr_remote/ocr_remote.h"

#include <gtest/gtest.h>

namespace {

TEST(OcrRemote, AcceptsTheRecognitionFamiliesOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"qwen-vl-ocr", true},
      {"qwen-vl-ocr-latest", true},
      {"Qwen-VL-OCR-2025-04-13", true},
      {"PaddlePaddle/PaddleOCR-VL", true},
      {"deepseek-ocr", true},
      {" deepseek-ocr ", true},
      {"", false},
      {"qwen-vl-ocrx", false},
      {"qwen-vl-ocr-", false},
      {"qwen-vl-max", false},
      {"deepseek-chat", false},
      {"my-qwen-vl-ocr", false},
  };
  for (const auto& [model, expected] : cases) {
    EXPECT_EQ(rovuqx::ocr_remote::supported_model(model), expected) << model;
  }
}

}  // namespace
