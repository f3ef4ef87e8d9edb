// Test support of marian_runner: a word-count tokenizer, and a tiny Marian folder whose output is
// forced by its final_logits_bias.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/testing/testing.h"
#include "base/text.h"
#include "code/marian_runner/marian_runner.h"
#include "platform/transformers/tests/tiny_models.h"

namespace rovuqx::marian_runner::fixture {

namespace tf = transformers;

// One token per white-space separated word plus the end of sequence; a word of more than
// `long_word` characters counts one token per character, so hard cuts can be tested.
class WordTokenizer final : public tf::Tokenizer {
 public:
  explicit WordTokenizer(std::optional<double> max_length = 512, std::size_t long_word = 1000)
      : max_length_(max_length), long_word_(long_word) {}
  std::vector<tf::TokenId> encode(std::string_view value, bool add_special_tokens = true) const override {
    std::vector<tf::TokenId> ids;
    for (const std::string& word : text::split(value)) {
      const std::size_t n = text::length(word);
      for (std::size_t i = 0; i < (n > long_word_ ? n : 1); ++i) ids.push_back(2);
    }
    if (add_special_tokens) ids.push_back(0);
    return ids;
  }
  std::string decode(std::span<const tf::TokenId>, bool) const override { return ""; }
  std::size_t vocab_size() const override { return 3; }
  std::optional<tf::TokenId> token_to_id(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> id_to_token(tf::TokenId) const override { return std::nullopt; }
  bool is_special(tf::TokenId id) const override { return id == 0; }
  std::vector<tf::TokenId> special_ids() const override { return {0}; }
  std::optional<tf::TokenId> bos_token_id() const override { return std::nullopt; }
  std::optional<tf::TokenId> eos_token_id() const override { return 0; }
  std::optional<tf::TokenId> pad_token_id() const override { return 1; }
  std::optional<tf::TokenId> unk_token_id() const override { return std::nullopt; }
  std::optional<double> model_max_length() const override { return max_length_; }

 private:
  std::optional<double> max_length_;
  std::size_t long_word_;
};

// Rewrites a folder's model.safetensors: `edit` may replace, add or remove tensors.
inline void rewrite_weights(const fs::path& folder, const std::function<void(tf::testing::Weights&)>& edit) {
  tf::testing::Weights weights(1);
  {
    const tf::SafetensorsFile file = tf::SafetensorsFile::open(folder / "model.safetensors");
    for (const tf::TensorInfo& info : file.tensors()) {
      const auto bytes = file.bytes(info);
      weights.add_raw(info.name, info.shape, info.dtype,
                      std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
  }
  edit(weights);
  weights.write(folder / "model.safetensors");
}

// A one-layer Marian with d_model 8 and zero weights, so that every step's logits are its
// final_logits_bias: `bias` maps token ids to their bias, every other id gets 0.
struct ForcedMarian {
  fs::path folder;
  tf::testing::TinyMarian ids;
};
inline ForcedMarian forced_marian(const fs::path& folder, const std::map<std::int64_t, float>& bias,
                                  std::int64_t max_positions = 128) {
  tf::testing::MarianShape shape;
  shape.d_model = 8;
  shape.layers = 1;
  shape.heads = 2;
  shape.ffn = 16;
  shape.max_positions = max_positions;
  shape.embed_std = 0.0f;
  shape.weight_std = 0.0f;
  shape.logits_bias_std = 0.0f;
  ForcedMarian made{folder, tf::testing::write_tiny_marian(folder, shape)};
  rewrite_weights(folder, [&](tf::testing::Weights& w) {
    std::vector<float> values(static_cast<std::size_t>(made.ids.vocab_size), 0.0f);
    for (const auto& [id, value] : bias) values.at(static_cast<std::size_t>(id)) = value;
    w.remove("final_logits_bias");
    w.add("final_logits_bias", {1, made.ids.vocab_size}, values);
  });
  return made;
}

// A random tiny Marian in `folder` whose end of sequence is likely enough that pieces end at
// different lengths.
inline tf::testing::TinyMarian ending_marian(const fs::path& folder) {
  const tf::testing::TinyMarian ids = tf::testing::write_tiny_marian(folder);
  rewrite_weights(folder, [&](tf::testing::Weights& w) {
    std::vector<float> bias(static_cast<std::size_t>(ids.vocab_size));
    std::uint32_t state = 7;
    for (float& b : bias) b = static_cast<float>((state = state * 1664525u + 1013904223u) >> 8) / 16777216.0f - 0.5f;
    bias.at(static_cast<std::size_t>(ids.eos)) = 6.0f;
    w.remove("final_logits_bias");
    w.add("final_logits_bias", {1, ids.vocab_size}, bias);
  });
  return ids;
}

// The id of a target piece of the folder's vocabulary.
inline std::int64_t piece_id(const fs::path& folder, const std::string& piece) {
  return files::read_json(folder / "vocab.json", json::Bom::Forbidden).at(piece).get<std::int64_t>();
}

}  // namespace rovuqx::marian_runner::fixture
