/*
 * Writes the registry entries that offer the program as a handler for .md and .pdf, then tells the
 * shell to refresh. RegisterFileAssociations first settles the icon and open command in one
 * Registration, which is passed by reference through the helpers down to Write. A failed write
 * clears that object's flag without stopping the rest, so the result is known only after the last
 * write.
 */
#include "shell/file_associations.h"

#include <windows.h>
#include <shlobj.h>

#include <filesystem>

namespace rovuqx::shell {
namespace {

namespace fs = std::filesystem;

struct Registration {
  // Starts true and is only cleared afterwards, so one failed write is still known after later
  // ones succeed.
  bool ok = true;
  std::wstring icon;
  std::wstring command;
};

// Creates (or opens) the key with write access only and sets one value; a failure clears the flag.
void Write(Registration& state, const std::wstring& key, const wchar_t* name, DWORD type, const std::wstring* data) {
  HKEY handle = nullptr;
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                        &handle, nullptr) != ERROR_SUCCESS) {
    state.ok = false;
    return;
  }
  const BYTE* bytes = data ? reinterpret_cast<const BYTE*>(data->c_str()) : nullptr;
  // The registry wants the size in bytes with the terminating null included: "abc" gives (3 + 1) *
  // 2 = 8.
  const DWORD size = data ? static_cast<DWORD>((data->size() + 1) * sizeof(wchar_t)) : 0;
  if (::RegSetValueExW(handle, name, 0, type, bytes, size) != ERROR_SUCCESS) state.ok = false;
  ::RegCloseKey(handle);
}

void WriteText(Registration& state, const std::wstring& key, const wchar_t* name, const std::wstring& text) {
  Write(state, key, name, REG_SZ, &text);
}

void RegisterProgId(Registration& state, const std::wstring& prog_id, const std::wstring& extension,
                    const std::wstring& friendly_name) {
  const std::wstring classes = L"Software\\Classes\\";
  // A null value name writes the key's default value.
  WriteText(state, classes + prog_id, nullptr, friendly_name);
  WriteText(state, classes + prog_id + L"\\DefaultIcon", nullptr, state.icon);
  WriteText(state, classes + prog_id + L"\\shell\\open\\command", nullptr, state.command);
  // The ProgID is the name of the value and carries no data, so entries of other programs under
  // the same key stay untouched.
  Write(state, classes + extension + L"\\OpenWithProgids", prog_id.c_str(), REG_NONE, nullptr);
  WriteText(state, L"Software\\RovuQX\\Capabilities\\FileAssociations", extension.c_str(), prog_id);
}

std::wstring Quoted(const fs::path& path) { return L"\"" + path.wstring() + L"\""; }

}  // namespace

int RegisterFileAssociations(const std::wstring& program_path) {
  if (program_path.empty()) return kRegistrationFailed;
  const fs::path program(program_path);
  const fs::path folder = program.parent_path();
  std::error_code error;
  Registration state;
  // The error-code overload does not throw; a check that fails counts as absent. For
  // C:\a\bin\x.exe the marker is looked up in C:\a\code.
  if (fs::exists(folder.parent_path() / L"code" / L".development-layout", error)) {
    const fs::path launcher = folder / L"RovuQXDev.exe";
    const fs::path icon = folder / L"RovuQX.ico";
    if (!fs::exists(launcher, error) || !fs::exists(icon, error)) return kRegistrationFailed;
    state.icon = Quoted(icon) + L",0";
    state.command = Quoted(launcher) + L" --open-associated \"%1\"";
  } else {
    state.icon = Quoted(program) + L",0";
    // The quotes around %1 keep a document path with spaces together as one argument.
    state.command = Quoted(program) + L" \"%1\"";
  }
  RegisterProgId(state, L"RovuQX.Markdown", L".md", L"罗甫·启翔 Markdown 文稿");
  RegisterProgId(state, L"RovuQX.PDF", L".pdf", L"罗甫·启翔 PDF 文档");
  WriteText(state, L"Software\\RovuQX\\Capabilities", L"ApplicationName", L"罗甫·启翔 Rovu·QX");
  WriteText(state, L"Software\\RovuQX\\Capabilities", L"ApplicationDescription",
            L"离线 Markdown 编辑、公式预览与学术论文翻译");
  WriteText(state, L"Software\\RegisteredApplications", L"RovuQX", L"Software\\RovuQX\\Capabilities");
  ::SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
  return state.ok ? kRegistered : kRegistrationFailed;
}

}  // namespace rovuqx::shell
