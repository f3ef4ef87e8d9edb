// The tensor runtime library, opened on first use: models load and generate through it, and a
// library that is missing, damaged, without its entry or from another build is refused with a
// Chinese error naming the file, in a process that carries on.
#include <gtest/gtest.h>

#include <cstdio>

#include "base/errors.h"
#include "base/process.h"
#include "base/testing/testing.h"
#include "platform/transformers/tests/tiny_models.h"
#include "platform/transformers/torch_runtime/torch_runtime.h"

namespace rovuqx::transformers {
namespace {

const fs::path kLibraries = fs::path(ROVUQX_BINARY_DIR) / "lib";
const fs::path kRuntime = kLibraries / "librovuqx_torch_runtime.so";

std::string abi_text(std::uint32_t version, std::uint32_t layout) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%08x", version, layout);
  return text;
}

// A planted library and the reason its error gives (all of it, or how it starts).
struct Planted {
  fs::path path;
  std::string reason;
  bool whole_reason = true;
};

class TorchRuntimeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    rovuqx::testing::write_file(dir_ / "text.so", std::string(200, 'x'));
    rovuqx::testing::write_file(dir_ / "truncated.so", rovuqx::testing::read_file(kRuntime).substr(0, 65536));
  }

  std::vector<Planted> planted() const {
    const detail::TorchRuntimeAbi abi = detail::torch_runtime_abi();
    return {
        {dir_ / "missing.so", "文件不存在"},
        {dir_ / "text.so", (dir_ / "text.so").string() + ": invalid ELF header"},
        {dir_ / "truncated.so", "文件不完整：长 65536 字节，装载段需要 ", false},
        {kLibraries / "librovuqx_spm_shim.so", "不是本程序的运行库，缺少入口函数 rovuqx_torch_runtime"},
        {kLibraries / "libstale_torch_runtime.so", "接口版本不符：库为 " + abi_text(abi.version + 1, abi.layout) +
                                                       "，本程序需要 " + abi_text(abi.version, abi.layout) +
                                                       "，请使用与程序同一次构建的运行库"},
    };
  }

  static std::string message(const Planted& p) {
    return "无法加载本地模型运行库：" + p.path.string() + "（" + p.reason + (p.whole_reason ? "）" : "");
  }

  rovuqx::testing::TempDir dir_{false};
};

TEST_F(TorchRuntimeFiles, EachPlantedLibraryIsRefusedNamingItsFile) {
  for (const Planted& p : planted()) {
    try {
      detail::open_torch_runtime(p.path);
      ADD_FAILURE() << "opened " << p.path;
    } catch (const RuntimeError& error) {
      const std::string text = error.what();
      if (p.whole_reason) {
        EXPECT_EQ(text, message(p));
      } else {
        EXPECT_TRUE(text.starts_with(message(p)) && text.ends_with("）")) << text;
      }
    }
  }
  EXPECT_GE(detail::open_torch_runtime(kRuntime).num_threads(), 1);
}

// Each run is a fresh process, the first use of the runtime there.
TEST_F(TorchRuntimeFiles, AModelLoadsThroughTheLibraryOnFirstUseOrStopsWithItsError) {
  const testing::TempDir models;
  const fs::path folder = models.folder("qwen");
  testing::write_tiny_qwen3(folder);
  auto run = [&](std::optional<fs::path> library) {
    process::SpawnOptions options;
    options.argv = {(rovuqx::testing::binary_dir() / "torch_runtime_probe").string(), folder.string()};
    options.env_changes["ROVUQX_TORCH_RUNTIME"] =
        library ? std::optional<std::string>(library->string()) : std::nullopt;
    options.stdout_mode = process::Stream::Pipe;
    process::Process probe = process::spawn(options);
    std::string out = probe.read_stdout_all();
    return std::pair(probe.wait(), out);
  };
  for (const std::optional<fs::path>& library : {std::optional<fs::path>(), std::optional<fs::path>(kRuntime)}) {
    const auto [status, out] = run(library);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "before: none\ngenerated: 3\nafter: LibTorch\n");
  }
  for (const Planted& p : planted()) {
    const auto [status, out] = run(p.path);
    EXPECT_EQ(status, 1) << out;  // an exit of its own, not a signal
    EXPECT_TRUE(out.starts_with("before: none\nRuntimeError: " + message(p))) << out;
  }
}

}  // namespace
}  // namespace rovuqx::transformers
