// Where the build put librovuqx_spm_shim.so (set by spm_shim/CMakeLists.txt). The path differs
// per build folder, so it lives in this tiny file alone and every other file stays cacheable.
namespace rovuqx::transformers::spm::detail {
#ifdef ROVUQX_SPM_SHIM_PATH
extern const char* const kShimBuildPath = ROVUQX_SPM_SHIM_PATH;
#else
extern const char* const kShimBuildPath = "";
#endif
}  // namespace rovuqx::transformers::spm::detail
