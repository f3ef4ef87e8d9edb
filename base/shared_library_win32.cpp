#include "base/shared_library.h"

#include <windows.h>

#include <system_error>
#include <utility>

#include "base/errors.h"

namespace rovuqx {
namespace {

std::string loader_text(DWORD error) { return std::system_category().message(static_cast<int>(error)); }

}  // namespace

// A DLL always binds its own imports first, so deep_bind needs no flag here. The loader checks a
// DLL's sections against its file and refuses a truncated copy itself.
SharedLibrary SharedLibrary::open(const std::filesystem::path& path, const LibraryOptions&) {
  // A path names the file, and its folder is searched for the DLL's own dependencies; a bare
  // name is looked for by the loader.
  const DWORD flags = path.has_parent_path() ? LOAD_WITH_ALTERED_SEARCH_PATH : 0;
  SharedLibrary library;
  library.handle_ = ::LoadLibraryExW(path.c_str(), nullptr, flags);
  if (library.handle_ == nullptr) {
    std::string reason = loader_text(::GetLastError());
    OSError error("无法加载动态库：" + path.string() + "（" + reason + "）");
    error.with_cause(std::move(reason));
    throw error;
  }
  library.path_ = path;
  return library;
}

void SharedLibrary::close() noexcept {
  if (handle_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(handle_));
  handle_ = nullptr;
}

void* SharedLibrary::find(const char* name) const noexcept {
  if (handle_ == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

void* SharedLibrary::symbol(const char* name) const {
  if (handle_ == nullptr) throw OSError(std::string("动态库未加载，无法查找符号 ") + name);
  void* address = find(name);
  if (address == nullptr) {
    throw OSError("动态库 " + path_.string() + " 中没有符号 " + name + "（" + loader_text(::GetLastError()) + "）");
  }
  return address;
}

// Windows has no global symbol namespace: the executable's own exports stand for it.
void* process_symbol(const char* name) noexcept {
  return reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(nullptr), name));
}

std::optional<std::filesystem::path> library_file(const void* address) {
  HMODULE module = nullptr;
  if (address == nullptr ||
      !::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module)) {
    return std::nullopt;
  }
  std::wstring name(32768, L'\0');
  const DWORD length = ::GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
  if (length == 0 || length >= name.size()) return std::nullopt;
  name.resize(length);
  return std::filesystem::path(name);
}

}  // namespace rovuqx
