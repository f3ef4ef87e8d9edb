// The GPU queries of this process's tensor runtime: the model runtime's CUDA queries.
#include "code/warm_models/warm_models.h"
#include "platform/transformers/gpu.h"

namespace rovuqx::warm_models {

namespace {

class TorchRuntime final : public GpuRuntime {
 public:
  bool cuda_available() override { return transformers::gpu::cuda_available(); }
  Memory memory() override {
    const auto m = transformers::gpu::memory();
    return {m.free, m.total};
  }
  void empty_cache() override { transformers::gpu::empty_cache(); }
};

}  // namespace

std::shared_ptr<GpuRuntime> process_gpu() {
  static const std::shared_ptr<GpuRuntime> runtime = std::make_shared<TorchRuntime>();
  return runtime;
}

}  // namespace rovuqx::warm_models
