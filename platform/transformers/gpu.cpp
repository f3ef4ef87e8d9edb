// CUDA queries, answered by the tensor runtime. Without an NVIDIA driver there is no CUDA device
// whatever LibTorch was built with, so the answer is given without opening the runtime.
#include "platform/transformers/gpu.h"

#include <filesystem>
#include <system_error>

#include "base/errors.h"
#include "base/shared_library.h"
#include "platform/transformers/torch_runtime/torch_runtime.h"

namespace rovuqx::transformers::gpu {

namespace {

// The kernel module's file, or the driver's user-space library (present without the module's
// file under WSL).
bool nvidia_driver() {
  static const bool present = [] {
    std::error_code ec;
    if (std::filesystem::exists("/proc/driver/nvidia/version", ec)) return true;
    try {
      SharedLibrary::open("libcuda.so.1");
      return true;
    } catch (const OSError&) {
      return false;
    }
  }();
  return present;
}

}  // namespace

bool cuda_available() {
  if (!nvidia_driver()) return false;
  try {
    return detail::torch_runtime().cuda_available();
  } catch (const RuntimeError&) {
    return false;  // no runtime to place a model on a device
  }
}

std::int64_t device_count() {
  if (!nvidia_driver()) return 0;
  try {
    return detail::torch_runtime().device_count();
  } catch (const RuntimeError&) {
    return 0;
  }
}

Memory memory() {
  if (!cuda_available()) throw RuntimeError("当前进程没有可用的 CUDA 设备，无法查询显存");
  return detail::torch_runtime().memory();
}

void empty_cache() {
  if (cuda_available()) detail::torch_runtime().empty_cache();
}

}  // namespace rovuqx::transformers::gpu
