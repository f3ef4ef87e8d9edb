// What the *_win32.cpp files of base/ share: UTF-8 and UTF-16 text, paths named in messages, the
// reason of a failed call, and an owned handle. Declared without the Windows headers, which stay
// in the *_win32.cpp files (win32_internal_win32.cpp defines these); a DWORD is an unsigned long
// and a HANDLE a void* there.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/files.h"

namespace rovuqx::win32 {

// UTF-8 to the UTF-16 of the wide Windows calls; invalid bytes become U+FFFD.
std::wstring wide(std::string_view text);
std::string utf8(std::wstring_view text);
// A path as UTF-8 (files::utf8), beside the text overload.
using files::utf8;

// The reason of a failed call with the error `code` (GetLastError()), worded as errno_text().
std::string system_text(unsigned long code);

// ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND.
bool is_missing(unsigned long code);

// Closes the handle it owns (none: null or INVALID_HANDLE_VALUE). Move-only.
class Handle {
 public:
  Handle() = default;
  explicit Handle(void* handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  void* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr && handle_ != reinterpret_cast<void*>(-1); }
  void* release() { return std::exchange(handle_, nullptr); }
  void reset(void* handle = nullptr);

 private:
  void* handle_ = nullptr;
};

}  // namespace rovuqx::win32
