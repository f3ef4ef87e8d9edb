#include "base/shared_library.h"

#include <dlfcn.h>

#include <utility>

#include "base/errors.h"

namespace rovuqx {
namespace {

// dlerror's text is per thread but is cleared by the next dl* call; read it at once.
std::string loader_text() {
  const char* why = ::dlerror();
  return why != nullptr ? why : "未知原因";
}

}  // namespace

SharedLibrary SharedLibrary::open(const std::filesystem::path& path, const LibraryOptions& options) {
  int flags = RTLD_NOW | RTLD_LOCAL;
  if (options.deep_bind) flags |= RTLD_DEEPBIND;
  SharedLibrary library;
  library.handle_ = ::dlopen(path.c_str(), flags);
  if (library.handle_ == nullptr) throw OSError("无法加载动态库：" + path.string() + "（" + loader_text() + "）");
  library.path_ = path;
  return library;
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

SharedLibrary::~SharedLibrary() { close(); }

void SharedLibrary::close() noexcept {
  if (handle_ != nullptr) ::dlclose(handle_);
  handle_ = nullptr;
}

void* SharedLibrary::find(const char* name) const noexcept {
  if (handle_ == nullptr) return nullptr;
  return ::dlsym(handle_, name);
}

void* SharedLibrary::symbol(const char* name) const {
  if (handle_ == nullptr) throw OSError(std::string("动态库未加载，无法查找符号 ") + name);
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) {
    throw OSError("动态库 " + path_.string() + " 中没有符号 " + name + "（" + loader_text() + "）");
  }
  return address;
}

}  // namespace rovuqx
