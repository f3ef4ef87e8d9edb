// A stand-in for the WebView2 loader, built as WebView2Loader.dll. Its version entry point answers
// as the file webview2-fake.txt beside the DLL says: "version" (or no file) a version, "empty" an
// empty version, "error" a failure.
#include <windows.h>
#include <objbase.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string Mode() {
  HMODULE self = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&Mode), &self);
  wchar_t path[MAX_PATH] = {};
  const DWORD length = ::GetModuleFileNameW(self, path, MAX_PATH);
  std::wstring folder(path, length);
  folder.resize(folder.find_last_of(L'\\') + 1);
  std::ifstream in(std::filesystem::path(folder + L"webview2-fake.txt"));
  std::string mode;
  in >> mode;
  return mode.empty() ? "version" : mode;
}

LPWSTR Copy(const wchar_t* text) {
  const std::size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
  auto* copy = static_cast<LPWSTR>(::CoTaskMemAlloc(bytes));
  if (copy != nullptr) memcpy(copy, text, bytes);
  return copy;
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT WINAPI GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  *version = nullptr;
  const std::string mode = Mode();
  if (mode == "error") return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  *version = Copy(mode == "empty" ? L"" : L"120.0.2210.91");
  return S_OK;
}
