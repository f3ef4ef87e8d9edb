// Test fixture: the tiny random Qwen3-VL folder described by the committed reference table
// (tools/make_qwen3_vl_reference.py), written the way real model folders are. Tensor values come
// from the same seeded generator as the reference's, so the table's logits belong to this folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/testing/testing.h"
#include "platform/transformers/tests/tiny_models.h"
#include "platform/transformers/transformers.h"

namespace rovuqx::transformers::testing {

inline const Json& qwen3_vl_reference() {
  static const Json table = rovuqx::testing::golden("platform/transformers/tests/data/qwen3_vl/reference.json");
  return table;
}

// The reference's test image: (x*7 + y*13 + c*85 + ((x/5) ^ (y/3))*11) mod 256 at (x, y, c).
inline Image pattern_image(std::int64_t width, std::int64_t height) {
  Image image;
  image.width = width;
  image.height = height;
  image.rgb.resize(static_cast<std::size_t>(width * height * 3));
  for (std::int64_t y = 0; y < height; ++y)
    for (std::int64_t x = 0; x < width; ++x)
      for (std::int64_t c = 0; c < 3; ++c)
        image.rgb[static_cast<std::size_t>((y * width + x) * 3 + c)] =
            static_cast<std::uint8_t>((x * 7 + y * 13 + c * 85 + ((x / 5) ^ (y / 3)) * 11) % 256);
  return image;
}

struct TinyQwen3VL {
  std::int64_t im_start = 0;
  std::int64_t im_end = 0;
  std::int64_t vision_start = 0;
  std::int64_t vision_end = 0;
  std::int64_t image_pad = 0;
};

// Writes the folder: the tiny Qwen3 tokenizer with the vision tokens added, the configurations,
// the chat template as chat_template.json, and the weights (float32 or bfloat16 on disk). `spec`
// is the "folder" entry of a reference table (another architecture's tiny folder has the same
// tokenizer and the same layout).
inline TinyQwen3VL write_tiny_qwen3_vl(const fs::path& folder, DType dtype = DType::F32,
                                       const Json& spec = qwen3_vl_reference()["folder"]) {
  fs::create_directories(folder);
  const TinyQwen text = write_tiny_qwen3(folder);
  Json tokenizer = files::read_json(folder / "tokenizer.json", json::Bom::Optional);
  TinyQwen3VL t{text.im_start, text.im_end, 0, 0, 0};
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
  t.vision_start = add("<|vision_start|>");
  t.vision_end = add("<|vision_end|>");
  t.image_pad = add("<|image_pad|>");
  add("<|video_pad|>");
  write_json(folder / "tokenizer.json", tokenizer);
  write_json(folder / "config.json", spec["config.json"]);
  write_json(folder / "preprocessor_config.json", spec["preprocessor_config.json"]);
  write_json(folder / "generation_config.json", spec["generation_config.json"]);
  write_json(folder / "chat_template.json", {{"chat_template", spec["chat_template"]}});
  write_seeded_weights(folder / "model.safetensors", spec["tensors"], dtype);
  return t;
}

}  // namespace rovuqx::transformers::testing
