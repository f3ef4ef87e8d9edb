// Test fixture: the tiny random PaddleOCR-VL folder described by the committed reference table
// (tools/make_paddle_ocr_vl_reference.py), written the way real model folders are. Tensor values
// come from the same seeded generator as the reference's, so the table's logits belong to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/testing/testing.h"
#include "platform/transformers/tests/tiny_models.h"
#include "platform/transformers/tests/tiny_qwen3_vl.h"
#include "platform/transformers/transformers.h"

namespace rovuqx::transformers::testing {

inline const Json& paddle_ocr_vl_reference() {
  static const Json table = rovuqx::testing::golden("platform/transformers/tests/data/paddle_ocr_vl/reference.json");
  return table;
}

struct TinyPaddleOCRVL {
  std::int64_t begin = 0;  // <|begin_of_sentence|>
  std::int64_t end = 0;    // <|end_of_sentence|>
  std::int64_t image_start = 0;
  std::int64_t image_placeholder = 0;
  std::int64_t image_end = 0;
};

// The name a tensor of the published checkpoint has in a converted one.
inline std::string converted_name(const std::string& name) {
  if (name.rfind("visual.", 0) == 0) return "model." + name;
  if (name.rfind("mlp_AR.", 0) == 0) return "model.projector." + name.substr(7);
  if (name.rfind("model.", 0) == 0) return "model.language_model." + name.substr(6);
  return name;
}

// Writes the folder: the tiny byte-level tokenizer with PaddleOCR-VL's tokens added, the
// configurations, chat_template.jinja and the weights (float32 or bfloat16 on disk), under the
// published checkpoint's names or, with `converted`, the converted layout's.
inline TinyPaddleOCRVL write_tiny_paddle_ocr_vl(const fs::path& folder, DType dtype = DType::F32,
                                                bool converted = false) {
  const Json& spec = paddle_ocr_vl_reference()["folder"];
  fs::create_directories(folder);
  const TinyQwen text = write_tiny_qwen3(folder);
  Json tokenizer = files::read_json(folder / "tokenizer.json", json::Bom::Optional);
  std::int64_t next = text.end_think + 1;
  auto add = [&](const char* content) {
    tokenizer["added_tokens"].push_back({{"id", next},
                                         {"content", content},
                                         {"single_word", false},
                                         {"lstrip", false},
                                         {"rstrip", false},
                                         {"normalized", false},
                                         {"special", true}});
    return next++;
  };
  TinyPaddleOCRVL t;
  t.begin = add("<|begin_of_sentence|>");
  t.end = add("<|end_of_sentence|>");
  t.image_start = add("<|IMAGE_START|>");
  t.image_placeholder = add("<|IMAGE_PLACEHOLDER|>");
  t.image_end = add("<|IMAGE_END|>");
  add("<|video_pad|>");
  write_json(folder / "tokenizer.json", tokenizer);
  write_json(folder / "config.json", spec["config.json"]);
  write_json(folder / "preprocessor_config.json", spec["preprocessor_config.json"]);
  write_json(folder / "generation_config.json", spec["generation_config.json"]);
  rovuqx::testing::write_file(folder / "chat_template.jinja", spec["chat_template.jinja"].get<std::string>());
  write_seeded_weights(folder / "model.safetensors", spec["tensors"], dtype,
                       [&](const std::string& name) { return converted ? converted_name(name) : name; });
  return t;
}

}  // namespace rovuqx::transformers::testing
