// Windows has no tensor runtime library (no LibTorch can be had for it): a model step there fails
// with the runtime library's own refusal, naming where it looked.
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/files.h"
#include "base/process.h"
#include "base/testing/testing.h"
#include "platform/transformers/transformers.h"

namespace fs = std::filesystem;
using namespace rovuqx;

namespace {

TEST(TorchRuntimeWin32, AModelStepRefusesWithTheMissingLibrarysError) {
  rovuqx::testing::DataRoot root;
  const fs::path beside = process::executable_path()->parent_path();
  rovuqx::testing::expect_error<RuntimeError>(
      [] { transformers::open_runtime(); },
      "无法加载本地模型运行库：rovuqx_torch_runtime.dll（找不到文件，查找了 " +
          files::utf8(beside.parent_path() / "lib" / "rovuqx_torch_runtime.dll") + "、" +
          files::utf8(beside / "rovuqx_torch_runtime.dll") + "）");
  EXPECT_FALSE(transformers::runtime_open());

  // A library named in the environment, by a name beyond the code page, is named as it was given.
  const fs::path named = root / files::path_from_utf8("运行库 \xF0\x9D\x84\x9E.dll");
  rovuqx::testing::set_environment("ROVUQX_TORCH_RUNTIME", files::utf8(named));
  rovuqx::testing::expect_error<RuntimeError>([] { transformers::open_runtime(); },
                                              "无法加载本地模型运行库：" + files::utf8(named) + "（文件不存在）");
}

}  // namespace
