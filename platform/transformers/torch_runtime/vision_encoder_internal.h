// Internal: the Qwen3-VL vision encoder as a part other vision-language architectures reuse
// (Qwen3.5 runs it without deepstack mergers). Nothing outside platform/transformers includes
// this header.
#pragma once

#include <memory>
#include <vector>

#include "platform/transformers/torch_runtime/torch_internal.h"

namespace rovuqx::transformers::detail {

// Image features for the decoder: one row per merged patch, every image in order.
struct VisionFeatures {
  at::Tensor merged;                  // [tokens, hidden]
  std::vector<at::Tensor> deepstack;  // [tokens, hidden] per deepstack block, in block order
};

class VisionEncoder {
 public:
  virtual ~VisionEncoder() = default;
  // After the weight loader's finish(): small tensors in the activations' dtype, rotary tables.
  virtual void prepare() = 0;
  // ValueError when an image's patches do not fit the encoder.
  virtual VisionFeatures encode(const std::vector<ProcessedImage>& images) const = 0;
};

// Takes the encoder's weights under "model.visual." from `w`.
std::unique_ptr<VisionEncoder> make_qwen3_vl_vision(const Qwen3VLVisionConfig& c, WeightLoader& w, at::Device device,
                                                    at::ScalarType dtype);

}  // namespace rovuqx::transformers::detail
