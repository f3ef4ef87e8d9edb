// Internal: what the decode sessions of the vision-language architectures share — the prompt's
// image pads, the beams' token columns with their multimodal positions, and the session skeleton
// around a decoder's full and cached passes. Nothing outside platform/transformers includes this
// header.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/transformers/torch_runtime/kernels_internal.h"
#include "platform/transformers/torch_runtime/torch_internal.h"

namespace rovuqx::transformers::detail {

// Checks every prompt id against the vocabulary and the image pad tokens against the images'
// merged patches (ValueError naming the id or both counts); returns the pads' columns.
std::vector<std::int64_t> image_pad_positions(const VisionInputs& inputs, std::int64_t vocab_size,
                                              std::int64_t image_token_id, std::int64_t spatial_merge_size);

// Puts image features [tokens, hidden] over the embeddings x [rows, length, hidden] at the pad
// columns `positions` (int64, on x's device); every row gets the same features.
void place_image_features(at::Tensor& x, const at::Tensor& positions, const at::Tensor& features);

// The token columns of one generation: `rows` copies of the prompt (beams) and the tokens
// appended since, with the prompt's multimodal positions and plain ones after it.
class SessionColumns {
 public:
  SessionColumns() = default;
  // `rope` is the prompt's positions [3, prompt] (CPU) and the position after it.
  SessionColumns(const VisionInputs& inputs, std::pair<at::Tensor, std::int64_t> rope, std::int64_t rows,
                 std::int64_t max_new_tokens);

  // One token per row; the buffer grows when the expected length is exceeded.
  void append(const at::Tensor& tokens);
  void reorder(const std::vector<std::int64_t>& rows);

  std::int64_t rows() const { return rows_; }
  std::int64_t prompt() const { return prompt_; }
  std::int64_t columns() const { return columns_; }
  const at::Tensor& prompt_positions() const { return prompt_positions_; }
  // Ids [rows, count] of columns from `from` on, on `dev`.
  at::Tensor ids(std::int64_t from, std::int64_t count, at::Device dev) const;
  // Positions [3, rows, columns] of every column so far, on `dev`.
  at::Tensor positions(at::Device dev) const;
  // The position of the newest column, which lies after the prompt.
  std::int64_t last_position() const { return next_position_ + (columns_ - 1 - prompt_); }

 private:
  std::int64_t rows_ = 0;
  at::Tensor prompt_positions_;  // [3, prompt] int64, CPU
  std::int64_t next_position_ = 0;
  std::int64_t prompt_ = 0;
  at::Tensor ids_;  // [rows, capacity] int64, CPU
  std::int64_t columns_ = 0;
};

// A vision-language decode session over a decoder with cache `Cache` (at least the attention
// layers' k and v). Without the cache every step recomputes the whole sequence.
template <class Cache>
class VisionSession : public DecodeSession {
 public:
  at::Tensor first() override { return forward_all(use_cache_ ? &cache_ : nullptr, false); }

  at::Tensor next(const at::Tensor& tokens) override {
    columns_.append(tokens);
    return use_cache_ ? step() : forward_all(nullptr, false);
  }

  void reorder(const std::vector<std::int64_t>& rows) override {
    columns_.reorder(rows);
    for (auto* list : {&cache_.k, &cache_.v})
      for (auto& t : *list) kernels::reorder_rows_(t, rows, cache_.length);
  }

  // Logits of every column so far, without the cache.
  at::Tensor all_logits() { return forward_all(nullptr, true); }

 protected:
  // The derived session sets columns_ once it has checked the prompt.
  explicit VisionSession(bool use_cache) : use_cache_(use_cache) {}

  // The whole sequence, into `cache` (reset first) when it is given.
  virtual at::Tensor forward_all(Cache* cache, bool all_positions) = 0;
  // The newest column through the cache.
  virtual at::Tensor step() = 0;

  SessionColumns columns_;
  bool use_cache_;
  Cache cache_;
};

// Logits [length, vocab] of one prompt through a fresh uncached session.
template <class Session, class Model>
at::Tensor session_full_logits(const Model& model, const VisionInputs& inputs) {
  Session session(model, inputs, 1, 0, false);
  return session.all_logits().squeeze(0);
}

}  // namespace rovuqx::transformers::detail
