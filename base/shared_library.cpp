// The members of SharedLibrary that no operating system changes; loading and closing are in the
// *_posix.cpp and *_win32.cpp files.
#include "base/shared_library.h"

#include <utility>

namespace rovuqx {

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

}  // namespace rovuqx
