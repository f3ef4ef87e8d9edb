// A shared library loaded at run time, for code that must not be linked into the executable (the
// SentencePiece shim, whose protobuf would clash with LibTorch's).
//
// open() resolves every symbol at once and keeps the library's symbols out of the global
// namespace (RTLD_NOW | RTLD_LOCAL); with deep_bind the library also prefers its own symbols to
// ones already loaded (RTLD_DEEPBIND). The library is closed when the object is destroyed; what
// symbol() returned must not be used after that. Move-only. A library given by path is checked
// first for segments past the end of its file (a truncated copy would crash the loader). Errors:
// OSError naming the library, with the loader's text (dlerror) or the truncation, which is also
// the error's cause().
//
// process_symbol() and library_file() look at what the process has loaded already: for optional
// functions that only some builds of a linked library export.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace rovuqx {

struct LibraryOptions {
  bool deep_bind = false;  // RTLD_DEEPBIND: the library's own symbols before the process's
};

class SharedLibrary {
 public:
  static SharedLibrary open(const std::filesystem::path& path, const LibraryOptions& options = {});

  SharedLibrary() = default;
  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // The symbol's address; OSError naming the library and the symbol when it has none.
  void* symbol(const char* name) const;
  // The symbol's address, or nullptr when the library has none.
  void* find(const char* name) const noexcept;
  // symbol() as a function pointer: library.function<int(const char*)>("name").
  template <class Signature>
  Signature* function(const char* name) const {
    return reinterpret_cast<Signature*>(symbol(name));
  }

  bool loaded() const { return handle_ != nullptr; }
  const std::filesystem::path& path() const { return path_; }

 private:
  void close() noexcept;
  void* handle_ = nullptr;
  std::filesystem::path path_;
};

// The address of `name` among the symbols the process has loaded (the executable and every
// library loaded into the global namespace), or nullptr when none has it.
void* process_symbol(const char* name) noexcept;

// The file of the loaded executable or library that holds `address` (links resolved), or none
// when the loader cannot tell.
std::optional<std::filesystem::path> library_file(const void* address);

}  // namespace rovuqx
