// The tensor runtime library, opened on first use, and the process-wide settings it answers.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/errors.h"
#include "base/files.h"
#include "base/process.h"
#include "base/shared_library.h"
#include "platform/transformers/torch_runtime/torch_runtime.h"

namespace rovuqx::transformers {

namespace detail {

extern const char* const kTorchRuntimeBuildPath;  // torch_runtime_path.cpp

namespace {

#ifdef _WIN32
constexpr char kLibraryName[] = "rovuqx_torch_runtime.dll";  // never built: no LibTorch for Windows
#else
constexpr char kLibraryName[] = "librovuqx_torch_runtime.so";
#endif
constexpr const char* kPathVariable = "ROVUQX_TORCH_RUNTIME";

[[noreturn]] void refuse(const std::string& library, const std::string& reason) {
  throw RuntimeError("无法加载本地模型运行库：" + library + "（" + reason + "）");
}

std::string abi_text(const TorchRuntimeAbi& abi) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%08x", abi.version, abi.layout);
  return text;
}

// Where the library is looked for, in order, when the environment names none.
std::vector<fs::path> search_paths() {
  std::vector<fs::path> out;
  if (*kTorchRuntimeBuildPath) out.push_back(files::path_from_utf8(kTorchRuntimeBuildPath));
  if (const std::optional<fs::path> exe = process::executable_path()) {
    out.push_back(exe->parent_path().parent_path() / "lib" / kLibraryName);
    out.push_back(exe->parent_path() / kLibraryName);
  }
  return out;
}

struct Opened {
  std::mutex mutex;
  std::atomic<const TorchRuntime*> runtime{nullptr};
};

Opened& opened() {
  static Opened* instance = new Opened;  // intentionally leaked: models may outlive static destruction
  return *instance;
}

// LibTorch's OpenMP pool and OpenBLAS's own pool both keep idle threads spinning after parallel
// work by default, so two pools of N threads kept nearly 2N cores busy, and on a shared machine
// the spinning threads took the processors the working ones wait for. Both read these settings
// once, as the runtime loads them; what the user has set stays.
void quiet_idle_threads() {
  static const std::pair<const char*, const char*> settings[] = {{"OMP_WAIT_POLICY", "PASSIVE"},
                                                                  {"OPENBLAS_THREAD_TIMEOUT", "4"}};
  for (const auto& [name, value] : settings)
    if (std::getenv(name) == nullptr) process::set_environment(name, value);
}

}  // namespace

const TorchRuntime& open_torch_runtime(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) refuse(files::utf8(path), "文件不存在");
  SharedLibrary library;
  try {
    // No deep binding: the library exports its entry alone and binds its own code when it is
    // linked, so there is nothing of the process's it could take by mistake.
    library = SharedLibrary::open(path);
  } catch (const OSError& error) {
    refuse(files::utf8(path), error.cause().empty() ? error.what() : error.cause());
  }
  const auto entry = reinterpret_cast<decltype(&rovuqx_torch_runtime)>(library.find(kTorchRuntimeEntry));
  if (entry == nullptr) refuse(files::utf8(path), std::string("不是本程序的运行库，缺少入口函数 ") + kTorchRuntimeEntry);
  TorchRuntimeAbi own;
  const TorchRuntime* runtime = entry(torch_runtime_abi(), &own);
  if (runtime == nullptr)
    refuse(files::utf8(path), "接口版本不符：库为 " + abi_text(own) + "，本程序需要 " + abi_text(torch_runtime_abi()) +
                              "，请使用与程序同一次构建的运行库");
  new SharedLibrary(std::move(library));  // never closed: the runtime's code stays for the process
  return *runtime;
}

const TorchRuntime& torch_runtime() {
  Opened& state = opened();
  if (const TorchRuntime* runtime = state.runtime.load(std::memory_order_acquire)) return *runtime;
  std::lock_guard lock(state.mutex);
  if (const TorchRuntime* runtime = state.runtime.load(std::memory_order_relaxed)) return *runtime;
  fs::path chosen;
  if (const auto named = process::environment(kPathVariable); named && !named->empty()) {
    chosen = files::path_from_utf8(*named);
  } else {
    const std::vector<fs::path> paths = search_paths();
    std::string looked;
    for (const fs::path& path : paths) {
      std::error_code ec;
      if (fs::exists(path, ec)) {
        chosen = path;
        break;
      }
      looked += (looked.empty() ? "" : "、") + files::utf8(path);
    }
    if (chosen.empty()) refuse(kLibraryName, "找不到文件，查找了 " + looked);
  }
  quiet_idle_threads();
  const TorchRuntime* runtime = &open_torch_runtime(chosen);
  state.runtime.store(runtime, std::memory_order_release);
  return *runtime;
}

}  // namespace detail

void set_num_threads(int threads) { detail::torch_runtime().set_num_threads(threads); }
int num_threads() { return detail::torch_runtime().num_threads(); }
bool cuda_available() { return gpu::cuda_available(); }
std::string blas_library() { return detail::torch_runtime().blas_library(); }
std::string runtime_description() { return detail::torch_runtime().runtime_description(); }
void open_runtime() { detail::torch_runtime(); }
bool runtime_open() { return detail::opened().runtime.load(std::memory_order_acquire) != nullptr; }

}  // namespace rovuqx::transformers
