// The GPU queries of this process's tensor runtime.
//
// The LibTorch of this build is CPU-only: no process of it can place a model on a CUDA device,
// so there is no device memory to query and no cached device memory to give back. A build with
// CUDA provides these answers from the model runtime's library instead.
#include "base/errors.h"
#include "code/warm_models/warm_models.h"

namespace rovuqx::warm_models {

namespace {

class CpuOnlyRuntime final : public GpuRuntime {
 public:
  bool cuda_available() override { return false; }
  Memory memory() override { throw RuntimeError("当前进程没有可用的 CUDA 设备，无法查询显存"); }
  void empty_cache() override {}
};

}  // namespace

std::shared_ptr<GpuRuntime> process_gpu() {
  static const std::shared_ptr<GpuRuntime> runtime = std::make_shared<CpuOnlyRuntime>();
  return runtime;
}

}  // namespace rovuqx::warm_models
