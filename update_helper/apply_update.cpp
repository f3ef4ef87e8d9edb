/*
 * Installs a downloaded update once the desktop program has exited, then starts the program again.
 * ApplyUpdate wraps Install, which checks the handoff file, the helper's own place, the install
 * folder, the desktop process and the installer's hash before it writes the ready marker. It then
 * waits for the desktop process to end, weighs the cancel and commit markers, closes the product's
 * processes and runs the installer. A handoff that does not fit gives 2 without a message, a
 * cancel gives 0, and an exception becomes a message box and 1.
 */
#include "update_helper/apply_update.h"

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "base/errors.h"
#include "shell_update_support/shell_update_support.h"
#include "update_helper/close_for_setup.h"
#include "update_helper/handoff_support.h"

namespace rovuqx::update_helper {
namespace {

namespace fs = std::filesystem;
using shell::HandleGuard;

// Checked on the file's size before reading and again on the bytes in ParseHandoff, because the
// file can grow in between.
constexpr std::uint64_t kMaxHandoffBytes = 32768;
constexpr std::uint64_t kMaxInstallerBytes = 34359738368ULL;  // 32 GiB
// Also bounds how long a cancel marker goes unnoticed while the desktop program is still running.
constexpr DWORD kDesktopPollMs = 100;

// The first line of a handoff has to equal one of these tags exactly; it decides between the EXE
// and the MSI installer.
constexpr char kExeTag[] = "ROVUQX_UPDATE_V1";
constexpr char kMsiTag[] = "ROVUQX_UPDATE_MSI_V1";

// Stricter than shell::IsHex, which takes capitals too: the ids are compared as text, so only one
// spelling may pass.
bool IsLowerHex(std::wstring_view text, std::size_t n) {
  if (text.size() != n) return false;
  for (wchar_t c : text) {
    if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) return false;
  }
  return true;
}

// `name` is <prefix><32 lower-case hex><suffix>; the hex part is returned, else empty.
std::wstring IdIn(const std::wstring& name, std::wstring_view prefix, std::wstring_view suffix) {
  // For a handoff name that is 8 + 32 + 4 = 44 characters. The exact length comes first, so the
  // prefix and suffix cannot overlap and the substr below stays in range.
  if (name.size() != prefix.size() + 32 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return {};
  }
  std::wstring id = name.substr(prefix.size(), 32);
  return IsLowerHex(id, 32) ? id : std::wstring();
}

// CanonicalPath returns an empty text for a path that does not exist; without the first test two
// missing paths would count as the same.
bool SameNonEmpty(const std::wstring& a, const std::wstring& b) { return !a.empty() && a == b; }

std::wstring WithoutTrailingSeparators(std::wstring path) {
  while (path.size() > 1 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return path;
}

// The file whole, or its first 32769 bytes when it has grown since its size was read: enough to
// refuse it, never more.
std::string ReadHandoff(const std::wstring& path) {
  std::ifstream in(fs::path(path), std::ios::binary);
  if (!in.is_open()) throw RuntimeError("无法读取更新交接文件");
  // One byte above the limit, so that an oversized file is seen as oversized and not silently cut
  // to a valid length.
  std::string bytes(kMaxHandoffBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) throw RuntimeError("无法读取更新交接文件");
  // A file shorter than the buffer ends the read with eof and fail set but not bad; gcount gives
  // the bytes that really arrived.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// Runs the verified installer and returns its exit code. The path given must still name the file
// held open since it was hashed; an EXE installer is started suspended and let run only when its
// image is that file, so nothing put in the file's place in between is run.
DWORD RunInstaller(const InstallerLaunch& launch, bool msi, const std::wstring& job_folder, HANDLE hashed) {
  // Taken from the open handle, so it names the file whose bytes were hashed.
  const std::wstring hashed_path = CanonicalPathOf(hashed);
  const std::wstring installer = (fs::path(job_folder) / (msi ? L"RovuQX-update.msi" : L"RovuQX-update.exe")).wstring();
  if (!SameNonEmpty(hashed_path, CanonicalPath(installer))) throw RuntimeError("安装包再次校验失败，未执行安装");
  // CreateProcessW may write into its command line, so it gets a copy of its own.
  std::wstring command_line = launch.command_line;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  // The program is passed separately, so Windows does not have to guess it from the command line.
  // For an MSI the process is msiexec, whose image can never be the hashed file; it is therefore
  // not started suspended for the comparison below.
  if (!::CreateProcessW(launch.program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        msi ? 0 : CREATE_SUSPENDED, nullptr, job_folder.c_str(), &startup, &created)) {
    throw RuntimeError("无法启动已校验安装包");
  }
  HandleGuard process(created.hProcess);
  HandleGuard thread(created.hThread);
  if (!msi) {
    // The process exists but has not run any of its code yet. On a mismatch it has to be
    // terminated, or it would stay behind suspended.
    if (ProcessImagePath(process.get()) != hashed_path) {
      ::TerminateProcess(process.get(), ERROR_CANCELLED);
      throw RuntimeError("安装包再次校验失败，未执行安装");
    }
    if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
      ::TerminateProcess(process.get(), ERROR_CANCELLED);
      throw RuntimeError("无法启动已校验安装包");
    }
  }
  thread.reset();
  DWORD code = 0;
  // No time limit: the installer may take as long as it needs, and the exit code is valid only
  // after the process has ended.
  if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0 || !::GetExitCodeProcess(process.get(), &code)) {
    throw RuntimeError("无法读取安装结果");
  }
  return code;
}

void RestartProduct(const Handoff& handoff) {
  // Checked again, although Install did so before, because the installer has replaced files since.
  // The message says the installation is complete, as only the restart fails here.
  if (!IsProductLayout(handoff.program, handoff.install_root)) throw RuntimeError("安装完成，请从开始菜单重新打开启翔");
  std::wstring command_line = shell::QuoteArg(handoff.program);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  if (!::CreateProcessW(handoff.program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        handoff.install_root.c_str(), &startup, &created)) {
    throw RuntimeError("安装完成，请从开始菜单重新打开启翔");
  }
  ::CloseHandle(created.hThread);
  ::CloseHandle(created.hProcess);
}

// Steps after every check: the exit code of the mode. `report_folder` is set once the job folder is
// known to be one of the update cache's.
int Install(const std::wstring& handoff_path, const HelperEnvironment& environment, std::wstring& report_folder) {
  const std::size_t separator = handoff_path.find_last_of(L"\\/");
  if (separator == std::wstring::npos) return 2;
  const std::wstring handoff_name = handoff_path.substr(separator + 1);
  const std::wstring job_folder = WithoutTrailingSeparators(handoff_path.substr(0, separator));
  const std::wstring name_id = IdIn(handoff_name, L"handoff-", L".txt");
  if (name_id.empty()) return 2;
  if (!IsPlainEntry(handoff_path, false) || !IsPlainEntry(job_folder, true)) return 2;
  const fs::path job(job_folder);
  if (IdIn(job.filename().wstring(), L"job-", L"").empty()) return 2;
  // The job folder has to lie directly in the update cache; canonical forms make other spellings
  // of the same folder match.
  if (!SameNonEmpty(CanonicalPath(job.parent_path().wstring()), CanonicalPath(shell::UpdateCacheDir()))) return 2;
  // From here on ApplyUpdate may write failure.txt there. Earlier exceptions only show the box,
  // because the folder is still an unverified argument.
  report_folder = job_folder;
  const fs::path own(shell::OwnExePath());
  const std::wstring own_name = own.filename().wstring();
  // The helper must run from a copy inside the job folder, and the next check ties that copy to
  // this handoff: both file names carry the same 32 digits.
  if (!SameNonEmpty(CanonicalPath(own.parent_path().wstring()), CanonicalPath(job_folder)) ||
      IdIn(own_name, L"RovuQXUpdateHelper-", L".exe").empty()) {
    return 2;
  }
  if (own_name != L"RovuQXUpdateHelper-" + name_id + L".exe") return 2;

  WIN32_FILE_ATTRIBUTE_DATA attributes{};
  if (!::GetFileAttributesExW(handoff_path.c_str(), GetFileExInfoStandard, &attributes)) {
    throw RuntimeError("无法读取更新交接文件大小");
  }
  // The size comes in two 32-bit halves; using the low one alone would let a file of 4 GiB plus a
  // few bytes pass as tiny.
  if ((std::uint64_t{attributes.nFileSizeHigh} << 32 | attributes.nFileSizeLow) > kMaxHandoffBytes) return 2;
  const std::optional<Handoff> parsed = ParseHandoff(ReadHandoff(handoff_path), name_id);
  if (!parsed) return 2;
  const Handoff& handoff = *parsed;

  // The handoff's own claims have to agree with the system: its job folder is the one it lies in,
  // the program sits in the install folder, and that folder is the registered one.
  if (!SameNonEmpty(CanonicalPath(handoff.job_folder), CanonicalPath(job_folder)) ||
      !IsProductLayout(handoff.program, handoff.install_root) ||
      !SameNonEmpty(CanonicalPath(shell::ReadInstallLocation()), CanonicalPath(handoff.install_root))) {
    return 2;
  }
  // The pid alone could belong to a later process, so creation time and image path are compared
  // too. The handle stays open, which keeps the wait below on this same process.
  HandleGuard desktop(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, handoff.pid));
  if (!desktop.valid() || shell::ProcessCreationTime(desktop.get()) != handoff.creation_time ||
      !SameNonEmpty(ProcessImagePath(desktop.get()), CanonicalPath(handoff.program))) {
    return 2;
  }
  const std::wstring installer =
      (job / (handoff.msi ? L"RovuQX-update.msi" : L"RovuQX-update.exe")).wstring();
  // Sharing only reading denies others writing, renaming and deleting for as long as the handle is
  // open, which is until Install returns. With the reparse flag a link would be opened itself, not
  // followed.
  HandleGuard hashed(::CreateFileW(installer.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!hashed.valid()) throw RuntimeError("安装包再次校验失败，未执行安装");
  const std::string digest = shell::HashOpenFile(hashed.get(), handoff.size);
  // The handoff may spell the hash in capitals, which IsHex allows, so it is folded before the
  // comparison.
  if (Utf8ToWide(digest) != AsciiLower(handoff.sha256)) throw RuntimeError("安装包再次校验失败，未执行安装");

  const std::string id = shell::WideToUtf8(handoff.task_id);
  // Written only after all the checks above, so its presence means the helper is waiting. An
  // existing marker makes WriteNewFile throw, so one task gets no second run.
  shell::WriteNewFile((job / (L"ready-" + handoff.task_id)).wstring(), id);
  const std::wstring cancel = L"cancel-" + handoff.task_id;
  for (;;) {
    // Looked at before each wait, so a cancel ends the helper even while the desktop program keeps
    // running.
    if (MarkerFileHolds(job_folder, cancel, handoff.task_id)) return 0;
    const DWORD waited = ::WaitForSingleObject(desktop.get(), kDesktopPollMs);
    if (waited == WAIT_OBJECT_0) break;
    if (waited != WAIT_TIMEOUT) throw RuntimeError("等待程序退出超时，未执行安装");
  }
  // Read only now: a commit the desktop program followed by a cancel never installs.
  if (!MarkerFileHolds(job_folder, L"commit-" + handoff.task_id, handoff.task_id) ||
      MarkerFileHolds(job_folder, cancel, handoff.task_id)) {
    return 0;
  }
  // When the processes are not closed, nothing has been installed yet and the helper ends without
  // an error.
  if (!CloseProductProcesses(handoff.install_root, environment)) return 0;

  const std::wstring msiexec = handoff.msi ? environment.msiexec_path() : std::wstring();
  const InstallerLaunch launch = InstallerCommand(handoff.msi, msiexec, installer, handoff.install_root);
  // The hashed handle is still open here and remains so while the installer runs.
  const DWORD code = RunInstaller(launch, handoff.msi, job_folder, hashed.get());
  // Windows Installer's codes for a cancel by the user and for a success with a reboot started or
  // needed. The product is not restarted after them; only 0 leads to RestartProduct.
  if (code == 1602 || code == 1641 || code == 3010) return 0;
  if (code != 0) throw RuntimeError("安装程序返回错误 " + std::to_string(code));
  RestartProduct(handoff);
  return 0;
}

}  // namespace

// Nine lines separated by line feeds: tag, pid, creation time, program, install folder, job
// folder, SHA-256, installer size, task id. The last has to equal the id from the file name.
std::optional<Handoff> ParseHandoff(std::string_view bytes, const std::wstring& task_id) {
  // A carriage return would otherwise stay at the end of a field, in a path for example, so files
  // with CRLF line ends are refused whole.
  if (bytes.size() > kMaxHandoffBytes || bytes.find('\r') != std::string_view::npos ||
      bytes.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::wstring text = Utf8ToWide(bytes);
  std::vector<std::wstring> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(L'\n', start);
    // The last line has no line feed after it and runs to the end of the text; an empty input
    // gives one empty line and fails the count below.
    lines.push_back(text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  // One line feed after the ninth line leaves an empty tenth.
  if (lines.size() == 10 && lines.back().empty()) lines.pop_back();
  if (lines.size() != 9) return std::nullopt;
  if (lines[8] != task_id) return std::nullopt;
  Handoff handoff;
  if (lines[0] == Utf8ToWide(kMsiTag)) {
    handoff.msi = true;
  } else if (lines[0] != Utf8ToWide(kExeTag)) {
    return std::nullopt;
  }
  if (!shell::IsHex(lines[6], 64) || !shell::IsHex(lines[8], 32)) return std::nullopt;
  const std::uint64_t pid = ParseDecimalField(lines[1]);
  handoff.creation_time = ParseDecimalField(lines[2]);
  handoff.size = ParseDecimalField(lines[7]);
  // The upper bound on the pid is what 32 bits hold, so the cast below keeps its value. The
  // creation time has no range here, as Install compares it with the real one.
  if (pid < 1 || pid > 4294967295ULL || handoff.size < 1 || handoff.size > kMaxInstallerBytes) return std::nullopt;
  handoff.pid = static_cast<std::uint32_t>(pid);
  handoff.program = lines[3];
  handoff.install_root = lines[4];
  handoff.job_folder = lines[5];
  handoff.sha256 = lines[6];
  handoff.task_id = lines[8];
  return handoff;
}

// Both paths have to be plain entries, and the program has to be the RovuQX.exe directly inside
// the root, not merely somewhere below it.
bool IsProductLayout(const std::wstring& program, const std::wstring& root) {
  return IsPlainEntry(root, true) && IsPlainEntry(program, false) &&
         SameNonEmpty(CanonicalPath((fs::path(root) / L"RovuQX.exe").wstring()), CanonicalPath(program));
}

std::wstring MsiexecPath() {
  wchar_t folder[MAX_PATH] = {};
  const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
  // When the buffer is too small the function returns the size it needs, so a length of MAX_PATH
  // or more means the folder was not filled in.
  if (length == 0 || length >= MAX_PATH) throw RuntimeError("无法定位 Windows Installer");
  return (fs::path(std::wstring(folder, length)) / L"msiexec.exe").wstring();
}

InstallerLaunch InstallerCommand(bool msi, const std::wstring& msiexec, const std::wstring& installer,
                                 const std::wstring& install_root) {
  std::wstring folder = WithoutTrailingSeparators(install_root);
  if (folder.size() == 2 && folder[1] == L':') folder.push_back(L'\\');
  if (msi) {
    // For an MSI the quotes enclose only the property's value, as in INSTALLDIR="D:\App"; the EXE
    // form below quotes the whole argument, as in "/DIR=D:\App".
    return {msiexec, shell::QuoteArg(msiexec) + L" /i " + shell::QuoteArg(installer) + L" /norestart INSTALLDIR=\"" +
                         folder + L"\""};
  }
  return {installer, shell::QuoteArg(installer) +
                         L" /SP- /SILENT /SUPPRESSMSGBOXES /NORESTART /NOCLOSEAPPLICATIONS /NORESTARTAPPLICATIONS "
                         L"/ROVUQXHELPERRESTART " +
                         shell::QuoteArg(L"/DIR=" + folder)};
}

// Closes the sentence only when it is still open: 安装程序返回错误 5 gets a full stop before the second
// sentence, while a text that already ends in one gets no second.
std::wstring FailureMessage(const std::wstring& error_text) {
  std::wstring message = error_text;
  if (!message.ends_with(L"。")) message += L"。";
  return message + L"已下载的文件保留在用户更新缓存中。";
}

int ApplyUpdate(const std::wstring& handoff_path, const HelperEnvironment& given) {
  const HelperEnvironment environment = Completed(given);
  std::wstring report_folder;
  try {
    return Install(handoff_path, environment, report_folder);
  } catch (...) {
    const std::wstring message = FailureMessage(ExceptionText(std::current_exception()));
    // Still empty when the failure came before the job folder was verified; then nothing is
    // written to disk.
    if (!report_folder.empty()) {
      try {
        // Written before the box is shown, so the report does not depend on how the user answers
        // it.
        shell::WriteNewFile((fs::path(report_folder) / L"failure.txt").wstring(), shell::WideToUtf8(message));
      } catch (...) {
        // An existing report stays as it is; the box still tells the user.
      }
    }
    environment.message_box(message, kFailureCaption, MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
    return 1;
  }
}

}  // namespace rovuqx::update_helper
