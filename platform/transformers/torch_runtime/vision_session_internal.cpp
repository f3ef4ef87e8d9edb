/*
 * Ties a vision-language prompt to its images and keeps the token grid that decoding grows. The
 * pad columns found while checking the prompt are the indices at which image features later
 * overwrite the embeddings. Every row starts as the same prompt; appending fills the next column,
 * and the count of filled columns, not the buffer's capacity, bounds what positions cover.
 */
#include "platform/transformers/torch_runtime/vision_session_internal.h"

#include <algorithm>
#include <string>

namespace rovuqx::transformers::detail {

std::vector<std::int64_t> image_pad_positions(const VisionInputs& inputs, std::int64_t vocab_size,
                                              std::int64_t image_token_id, std::int64_t spatial_merge_size) {
  if (inputs.input_ids.empty()) throw ValueError("生成需要非空的提示");
  std::int64_t wanted = 0;
  // With a merge size of 2, an image of 256 patches needs 64 pad tokens.
  for (const auto& image : inputs.images) wanted += image.grid.patches() / (spatial_merge_size * spatial_merge_size);
  std::vector<std::int64_t> pads;
  for (std::size_t i = 0; i < inputs.input_ids.size(); ++i) {
    const std::int64_t id = inputs.input_ids[i];
    if (id < 0 || id >= vocab_size) throw ValueError("提示中的词元 id " + std::to_string(id) + " 超出词表范围");
    if (id == image_token_id) pads.push_back(static_cast<std::int64_t>(i));
  }
  if (static_cast<std::int64_t>(pads.size()) != wanted)
    throw ValueError("提示中的图像占位词元（" + std::to_string(pads.size()) + " 个）与图像特征（" +
                     std::to_string(wanted) + " 个）数目不符");
  return pads;
}

void place_image_features(at::Tensor& x, const at::Tensor& positions, const at::Tensor& features) {
  // Feature k lands in column positions[k], so both must keep the same order. index_copy_ needs
  // matching dtypes, hence the conversion.
  x.index_copy_(1, positions, features.unsqueeze(0).expand({x.size(0), -1, -1}).to(x.dtype()));
}

SessionColumns::SessionColumns(const VisionInputs& inputs, std::pair<at::Tensor, std::int64_t> rope, std::int64_t rows,
                               std::int64_t max_new_tokens)
    : rows_(rows), prompt_positions_(std::move(rope.first)), next_position_(rope.second) {
  prompt_ = static_cast<std::int64_t>(inputs.input_ids.size());
  ids_ = at::zeros({rows, prompt_ + max_new_tokens}, at::kLong);
  ids_.narrow(1, 0, prompt_).copy_(at::tensor(inputs.input_ids, at::kLong).unsqueeze(0).expand({rows, prompt_}));
  columns_ = prompt_;
}

void SessionColumns::append(const at::Tensor& tokens) {
  // Capacity at least doubles: a full buffer of 5 columns grows to 21, one of 40 to 80.
  if (columns_ >= ids_.size(1))
    ids_ = at::cat({ids_, at::zeros({rows_, std::max<std::int64_t>(16, ids_.size(1))}, at::kLong)}, 1);
  ids_.select(1, columns_).copy_(tokens.to(at::kCPU));
  ++columns_;
}

void SessionColumns::reorder(const std::vector<std::int64_t>& rows) {
  // `rows` may repeat a source but must hold rows_ entries, since rows_ stays unchanged.
  ids_ = ids_.index_select(0, at::tensor(rows, at::kLong));
}

at::Tensor SessionColumns::ids(std::int64_t from, std::int64_t count, at::Device dev) const {
  return ids_.narrow(1, from, count).to(dev);
}

at::Tensor SessionColumns::positions(at::Device dev) const {
  at::Tensor positions = at::empty({3, columns_}, at::kLong);
  positions.narrow(1, 0, prompt_).copy_(prompt_positions_);
  // With a prompt of 10, next_position_ 7 and 12 columns, columns 10 and 11 get 7 and 8 on all
  // three axes.
  if (columns_ > prompt_)
    positions.narrow(1, prompt_, columns_ - prompt_)
        .copy_(at::arange(next_position_, next_position_ + columns_ - prompt_, at::kLong).unsqueeze(0).expand({3, -1}));
  // On the CPU the rows share memory, so callers must not write into the result.
  return positions.unsqueeze(1).expand({3, rows_, columns_}).to(dev);
}

}  // namespace rovuqx::transformers::detail
