// The helpers of base/win32_internal.h.
#include "base/win32_internal.h"

#include <windows.h>

#include <system_error>

#include "base/errors.h"

namespace rovuqx::win32 {

std::wstring wide(std::string_view text) {
  // The conversion call rejects a length of 0, so empty text is answered here.
  if (text.empty()) return {};
  // The first call only measures, the second fills. With an explicit length no terminating null is
  // counted: the 3 bytes of "中" give 1 unit.
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  // For CP_UTF8 the last two arguments must be null, or the call fails.
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::string system_text(unsigned long code) {
  // On Windows system_category() reads Win32 error codes, so the code passes through unchanged.
  return error_text(std::error_code(static_cast<int>(code), std::system_category()));
}

bool is_missing(unsigned long code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

void Handle::reset(void* handle) {
  // The test skips both empty values, null and INVALID_HANDLE_VALUE, so a released or moved-from
  // Handle closes nothing.
  if (*this) ::CloseHandle(handle_);
  handle_ = handle;
}

}  // namespace rovuqx::win32
