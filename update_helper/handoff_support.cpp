#include "update_helper/handoff_support.h"

#include <windows.h>

#include <iterator>
#include <stdexcept>

#include "shell/update_support.h"
#include "update_helper/update_helper.h"

namespace rovuqx::update_helper {

std::wstring AsciiLower(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return text;
}

bool IsPlainEntry(const std::wstring& path, bool folder_wanted) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
  return ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == folder_wanted;
}

std::wstring ExceptionText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    try {
      const std::wstring text = Utf8ToWide(caught.what());
      if (!text.empty()) return text;
    } catch (...) {
    }
  } catch (...) {
  }
  return L"更新操作失败";
}

}  // namespace rovuqx::update_helper
