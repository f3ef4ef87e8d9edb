// Where the build put librovuqx_torch_runtime.so (set by torch_runtime/CMakeLists.txt). The path
// differs per build folder, so it lives in this tiny file alone and every other file stays cacheable.
namespace rovuqx::transformers::detail {
#ifdef ROVUQX_TORCH_RUNTIME_PATH
extern const char* const kTorchRuntimeBuildPath = ROVUQX_TORCH_RUNTIME_PATH;
#else
extern const char* const kTorchRuntimeBuildPath = "";
#endif
}  // namespace rovuqx::transformers::detail
