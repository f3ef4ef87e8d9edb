// Internal to the runtime and its tests: inspection of the Qwen3.5 hybrid decoder's state caches.
// Torch-free, so that the tests can see it; nothing outside platform/transformers includes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/transformers/image_processor.h"
#include "platform/transformers/transformers.h"

namespace rovuqx::transformers::detail {

// The caches of one row after a prompt, per linear-attention layer in layer order: the
// convolution's window of the last inputs [conv channels, kernel - 1] and the recurrent state
// [value heads, key head dim, value head dim], float32, row-major; and the logits after the last
// prompt token [vocab].
struct Qwen3_5States {
  std::vector<std::vector<float>> conv;
  std::vector<std::vector<float>> recurrent;
  std::vector<float> last_logits;
};

// Loads the Qwen3.5 folder (float32, CPU) and runs `inputs` through the cache: the whole prompt in
// one pass (the chunked delta rule) or, with `token_by_token`, one position per step (the
// recurrent delta rule).
Qwen3_5States qwen3_5_prompt_states(const fs::path& folder, const VisionInputs& inputs, bool token_by_token);

}  // namespace rovuqx::transformers::detail
