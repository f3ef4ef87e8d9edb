// CUDA queries through LibTorch. The CUDA-only functions are resolved with dlsym so that this
// file compiles and links without CUDA headers or libraries; they are present in the process only
// when a CUDA build of LibTorch is loaded (untested here: this build's LibTorch is CPU-only).
#include "platform/transformers/gpu.h"

#include <dlfcn.h>

#include <torch/cuda.h>

#include <cstddef>
#include <string>

#include "platform/transformers/torch_internal.h"

namespace rovuqx::transformers::gpu {

namespace {

// cudaError_t cudaMemGetInfo(size_t* free, size_t* total); 0 is cudaSuccess.
using MemGetInfo = int (*)(std::size_t*, std::size_t*);
// c10::cuda::CUDACachingAllocator::emptyCache(), exported by libc10_cuda of LibTorch 1.x.
using EmptyCache = void (*)();
constexpr const char* kEmptyCache = "_ZN3c104cuda20CUDACachingAllocator10emptyCacheEv";

template <class F>
F lookup(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_DEFAULT, name));
}

}  // namespace

bool cuda_available() {
  return detail::guarded([] { return torch::cuda::is_available(); });
}

std::int64_t device_count() {
  return detail::guarded([] { return static_cast<std::int64_t>(torch::cuda::device_count()); });
}

Memory memory() {
  if (!cuda_available()) throw RuntimeError("当前进程没有可用的 CUDA 设备，无法查询显存");
  const auto query = lookup<MemGetInfo>("cudaMemGetInfo");
  if (!query) throw RuntimeError("无法查询显存：进程中的 LibTorch 没有带来 CUDA 运行库函数 cudaMemGetInfo");
  std::size_t free = 0, total = 0;
  if (const int status = query(&free, &total); status != 0)
    throw RuntimeError("查询显存失败：cudaMemGetInfo 返回 CUDA 错误码 " + std::to_string(status));
  return {free, total};
}

void empty_cache() {
  if (!cuda_available()) return;
  const auto release = lookup<EmptyCache>(kEmptyCache);
  if (!release) throw RuntimeError("无法释放显存缓存：进程中的 LibTorch 没有导出 CUDA 缓存分配器的 emptyCache");
  detail::guarded([&] { release(); });
}

}  // namespace rovuqx::transformers::gpu
