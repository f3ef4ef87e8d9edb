#include "update_helper/handoff_support.h"

#include <windows.h>

#include <filesystem>
#include <fstream>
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

std::wstring CanonicalPathOf(void* handle) {
  constexpr DWORD kCapacity = 32768;
  std::wstring path(kCapacity, L'\0');
  const DWORD length = ::GetFinalPathNameByHandleW(handle, path.data(), kCapacity, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length == 0 || length >= kCapacity) return {};
  path.resize(length);
  return AsciiLower(std::move(path));
}

std::wstring CanonicalPath(const std::wstring& path) {
  if (path.empty()) return {};
  shell::HandleGuard file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return {};
  return CanonicalPathOf(file.get());
}

bool MarkerFileHolds(const std::wstring& folder, const std::wstring& name, const std::wstring& id) {
  std::string expected;
  try {
    expected = shell::WideToUtf8(id);
  } catch (const std::exception&) {
    return false;
  }
  std::ifstream in(std::filesystem::path(folder + L"\\" + name), std::ios::binary);
  if (!in.is_open()) return false;
  // One byte more than expected is enough to see that the content differs.
  std::string content(expected.size() + 1, '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  if (in.bad()) return false;
  content.resize(static_cast<std::size_t>(in.gcount()));
  return content == expected;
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
