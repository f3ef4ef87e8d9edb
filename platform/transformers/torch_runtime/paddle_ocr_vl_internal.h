// Internal: PaddleOCR-VL as VisionLM::load builds it (entry.cpp builds it by name). Nothing
// outside platform/transformers includes this header.
#pragma once

#include <memory>

#include "platform/transformers/torch_runtime/torch_internal.h"

namespace rovuqx::transformers::detail {

std::shared_ptr<const VisionCore> make_paddle_ocr_vl(const ModelConfig& config, const WeightSet& weights,
                                                     const LoadOptions& options, LoadingReport& report);

}  // namespace rovuqx::transformers::detail
