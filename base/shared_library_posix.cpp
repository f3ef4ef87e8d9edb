#include "base/shared_library.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <fstream>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace rovuqx {
namespace {

// dlerror's text is per thread but is cleared by the next dl* call; read it at once.
std::string loader_text() {
  const char* why = ::dlerror();
  return why != nullptr ? why : "未知原因";
}

// The loader maps a library's segments without checking them against the file's length and then
// reads them: a truncated library (an interrupted copy) kills the process with SIGBUS instead of
// failing. The reason when a segment lies past the end of the file, else empty; what is not an
// ELF file of this machine's class is left to the loader to refuse.
std::string truncation(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  ElfW(Ehdr) header{};
  if (!in.read(reinterpret_cast<char*>(&header), sizeof header)) return {};
  if (std::string_view(reinterpret_cast<const char*>(header.e_ident), SELFMAG) != ELFMAG ||
      header.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
      header.e_phentsize != sizeof(ElfW(Phdr))) {
    return {};
  }
  in.seekg(0, std::ios::end);
  const auto length = static_cast<std::uint64_t>(in.tellg());
  std::vector<ElfW(Phdr)> segments(header.e_phnum);
  in.seekg(static_cast<std::streamoff>(header.e_phoff));
  if (!in.read(reinterpret_cast<char*>(segments.data()),
               static_cast<std::streamsize>(segments.size() * sizeof(ElfW(Phdr))))) {
    return "文件不完整：程序头超出文件末尾";
  }
  for (const ElfW(Phdr)& segment : segments) {
    const std::uint64_t end = std::uint64_t{segment.p_offset} + segment.p_filesz;
    if (segment.p_type == PT_LOAD && end > length) {
      return "文件不完整：长 " + std::to_string(length) + " 字节，装载段需要 " + std::to_string(end) + " 字节";
    }
  }
  return {};
}

}  // namespace

SharedLibrary SharedLibrary::open(const std::filesystem::path& path, const LibraryOptions& options) {
  int flags = RTLD_NOW | RTLD_LOCAL;
  if (options.deep_bind) flags |= RTLD_DEEPBIND;
  // A bare name is looked for by the loader; a path names the file to check first.
  if (path.has_parent_path()) {
    if (std::string reason = truncation(path); !reason.empty()) {
      OSError error("无法加载动态库：" + path.string() + "（" + reason + "）");
      error.with_cause(std::move(reason));
      throw error;
    }
  }
  SharedLibrary library;
  library.handle_ = ::dlopen(path.c_str(), flags);
  if (library.handle_ == nullptr) {
    std::string reason = loader_text();
    OSError error("无法加载动态库：" + path.string() + "（" + reason + "）");
    error.with_cause(std::move(reason));
    throw error;
  }
  library.path_ = path;
  return library;
}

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

void* process_symbol(const char* name) noexcept { return ::dlsym(RTLD_DEFAULT, name); }

std::optional<std::filesystem::path> library_file(const void* address) {
  Dl_info info{};
  if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return std::nullopt;
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(info.dli_fname, ec);
  return ec ? std::filesystem::path(info.dli_fname) : resolved;
}

}  // namespace rovuqx
