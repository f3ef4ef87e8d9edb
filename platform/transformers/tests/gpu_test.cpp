#include <gtest/gtest.h>

#include "base/errors.h"
#include "platform/transformers/gpu.h"
#include "platform/transformers/transformers.h"

namespace rovuqx::transformers {
namespace {

// This build's LibTorch is CPU-only: the queries answer "no CUDA" without reaching for any CUDA
// function (the CUDA paths are not exercised here).
TEST(Gpu, ACpuOnlyRuntimeReportsNoDeviceAndNoMemory) {
  EXPECT_FALSE(gpu::cuda_available());
  EXPECT_EQ(cuda_available(), gpu::cuda_available());
  EXPECT_EQ(gpu::device_count(), 0);
  try {
    gpu::memory();
    FAIL() << "memory of a device that is not there";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "当前进程没有可用的 CUDA 设备，无法查询显存");
  }
  EXPECT_NO_THROW(gpu::empty_cache());
}

}  // namespace
}  // namespace rovuqx::transformers
