// CUDA queries of the tensor runtime in this process, in plain types: whether a CUDA device is
// usable, how many there are, the free and total memory of the current device, and handing the
// device memory the runtime caches back to the device.
//
// Without an NVIDIA driver (neither /proc/driver/nvidia/version nor a loadable libcuda.so.1) the
// answers are "no device" and the tensor runtime is not opened for them (transformers.h); with
// one, the runtime is opened and LibTorch answers the first two (no device when the runtime
// cannot be opened). The memory query and the cache release are CUDA-only calls
// whose headers a CPU-only LibTorch does not ship, so they are looked up by name in the process
// when CUDA is available: `cudaMemGetInfo` of the CUDA runtime library, and the caching
// allocator's `emptyCache` as LibTorch 1.x exports it. This build's LibTorch is CPU-only:
// cuda_available() is false, device_count() 0, memory() raises and empty_cache() does nothing;
// the CUDA paths are not exercised here.
//
// Thread-safe. Errors: RuntimeError from memory() and empty_cache() (no CUDA device, a missing
// CUDA function, a failed query), with Chinese messages.
#pragma once

#include <cstdint>

namespace rovuqx::transformers::gpu {

struct Memory {
  std::uint64_t free = 0;   // bytes
  std::uint64_t total = 0;  // bytes
};

// Whether LibTorch has CUDA and sees at least one device.
bool cuda_available();
// CUDA devices LibTorch sees; 0 without CUDA.
std::int64_t device_count();
// Free and total memory of the calling thread's current CUDA device.
Memory memory();
// Gives the cached, unused blocks of LibTorch's CUDA allocator back to the device; nothing
// without CUDA.
void empty_cache();

}  // namespace rovuqx::transformers::gpu
