/*
 * Passes a downloaded installer to a separate helper process by way of files in the job folder.
 * InstallTask wraps HandOffInstall, which checks the install, hashes the installer again, starts a
 * copy of the helper and polls for its ready marker. Setting handoffReady opens the second half,
 * where CommitHandoff or CancelHandoff writes the deciding marker and clears the flag. Marker
 * names and contents carry taskId, which keeps attempts in the same job folder apart. Both
 * jobFolder and taskId are copied under the lock before use.
 */
#include "shell_update_client/handoff.h"

#include <exception>
#include <mutex>

#include "base/errors.h"
#include "shell_update_client/download.h"
#include "shell_update_client/shell_update_client.h"
#include "shell_update_client/shell_update_client_internal.h"
#include "shell_update_support/shell_update_support.h"

namespace rovuqx::shell {
namespace {

using detail::EndsWith;
using detail::Fail;
using detail::StateOf;
using detail::Widen;
using detail::WriteCancelMarker;

constexpr std::uint64_t kReadyWaitMs = 120000;
constexpr DWORD kReadyPollMs = 100;
constexpr std::uint64_t kHelperMaxBytes = 33554432;

// Opens a file for reading with read sharing only, not following a reparse point.
HandleGuard OpenPinned(const std::wstring& path) {
  // Without write and delete sharing, others can neither change, rename nor delete the file while
  // the handle is open.
  return HandleGuard(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

}  // namespace

void detail::WriteCancelMarker(Updater& updater) {
  std::wstring folder, id;
  {
    std::lock_guard guard(updater.lock);
    folder = updater.jobFolder;
    id = updater.taskId;
  }
  // An empty id or folder means that no handoff got as far as its files, so there is no helper to
  // tell.
  if (id.empty() || folder.empty()) return;
  try {
    WriteNewFile(folder + L"\\cancel-" + id, WideToUtf8(id));
  } catch (const std::exception&) {
  }
}

bool IsRegisteredInstall(Updater& updater) {
  try {
    const std::wstring root = updater.installRoot;
    const std::wstring own = updater.environment.own_exe_path();
    if (root.empty() || !IsPlainEntry(root, true) || !IsPlainEntry(own, false)) return false;
    const std::wstring canonical_root = CanonicalPath(root);
    const std::wstring canonical_own = CanonicalPath(own);
    const std::wstring registered = updater.environment.install_location();
    if (canonical_root.empty() || canonical_own.empty() || registered.empty()) return false;
    // The first half ties the running program to installRoot, the second ties installRoot to the
    // registration. With D:\copy as root and C:\RovuQX registered, a program run from D:\copy
    // passes the first and fails the second.
    return CanonicalPath(root + L"\\RovuQX.exe") == canonical_own && canonical_root == CanonicalPath(registered);
  } catch (const std::exception&) {
    return false;
  }
}

std::string HandoffText(const UpdateRelease& release, DWORD process_id, std::uint64_t creation_time,
                        const std::wstring& own_path, const std::wstring& install_root,
                        const std::wstring& job_folder, const std::wstring& task_id) {
  // The fields have no names, so their order is the format. The creation time accompanies the
  // process id because Windows reuses ids.
  const std::wstring lines[] = {
      EndsWith(release.installerUrl, L".msi") ? L"ROVUQX_UPDATE_MSI_V1" : L"ROVUQX_UPDATE_V1",
      std::to_wstring(process_id),
      std::to_wstring(creation_time),
      own_path,
      install_root,
      job_folder,
      release.installerSha256,
      std::to_wstring(release.installerSize),
      task_id,
  };
  std::wstring text;
  for (const std::wstring& line : lines) {
    if (!text.empty()) text += L'\n';
    text += line;
  }
  return WideToUtf8(text);
}

void HandOffInstall(Updater& updater) {
  UpdateRelease release;
  std::wstring job, root;
  {
    std::lock_guard guard(updater.lock);
    if (updater.state != L"verified") Fail("没有已校验的更新包");
    release = updater.release;
    job = updater.jobFolder;
    root = updater.installRoot;
  }
  if (!IsRegisteredInstall(updater)) Fail("未找到匹配的正式安装登记，不能覆盖开发目录");
  const std::wstring canonical_job = CanonicalPath(job);
  const std::wstring canonical_root = CanonicalPath(root);
  // The added backslash limits the match to whole folder names: with root C:\RovuQX, a job under
  // C:\RovuQX-cache passes and one under C:\RovuQX\cache is refused.
  if (!canonical_root.empty() && canonical_job.starts_with(canonical_root + L"\\")) {
    Fail("更新缓存位于安装目录内，不能安全自动安装，请从官网手动安装");
  }
  // After this change InstallTask turns a failure into the error state; the two install checks
  // above still leave "verified" in place for another try.
  SetUpdateState(updater, L"preparing", L"正在再次校验安装包并准备安全交接…");

  // The installer and both helper files stay open with read sharing only until the handoff ends,
  // so that what was hashed is what the helper finds.
  HandleGuard installer = OpenPinned(job + L"\\" + InstallerFileName(release));
  if (!installer.valid() || Widen(HashOpenFile(installer.get(), release.installerSize)) != release.installerSha256) {
    Fail("缓存安装包再次校验失败");
  }
  const std::wstring id = NewTaskId();
  {
    std::lock_guard guard(updater.lock);
    // Stored before any file carries the id, so a cancel marker written after a later failure
    // names this task.
    updater.taskId = id;
  }
  const std::wstring source = root + L"\\app\\RovuQXUpdateHelper.exe";
  if (!IsPlainEntry(source, false)) Fail("更新辅助组件缺失");
  // Held open across the copy, so the bytes hashed here are the ones CopyFileW reads.
  HandleGuard source_file = OpenPinned(source);
  LARGE_INTEGER size{};
  if (!source_file.valid() || !::GetFileSizeEx(source_file.get(), &size) || size.QuadPart <= 0 ||
      static_cast<std::uint64_t>(size.QuadPart) > kHelperMaxBytes) {
    Fail("更新辅助组件无效");
  }
  const std::uint64_t helper_size = static_cast<std::uint64_t>(size.QuadPart);
  const std::string source_digest = HashOpenFile(source_file.get(), helper_size);
  const std::wstring copy = job + L"\\RovuQXUpdateHelper-" + id + L".exe";
  if (!::CopyFileW(source.c_str(), copy.c_str(), TRUE)) Fail("无法复制更新辅助组件");
  HandleGuard copy_file = OpenPinned(copy);
  if (!copy_file.valid()) Fail("更新辅助组件副本校验失败");
  std::string copy_digest;
  try {
    // The copy is pinned before it is hashed, so its content cannot change between this comparison
    // and the helper's start.
    copy_digest = HashOpenFile(copy_file.get(), helper_size);
  } catch (const RuntimeError&) {
    Fail("更新辅助组件副本校验失败");
  }
  if (copy_digest != source_digest) Fail("更新辅助组件副本校验失败");

  const std::wstring handoff = job + L"\\handoff-" + id + L".txt";
  WriteNewFile(handoff, HandoffText(release, ::GetCurrentProcessId(), ProcessCreationTime(::GetCurrentProcess()),
                                    updater.environment.own_exe_path(), root, job, id));

  HandleGuard process(updater.environment.start_helper(copy, QuoteArg(copy) + L" --rovuqx-update " + QuoteArg(handoff), job));
  if (!process.valid()) Fail("无法启动独立更新交接");
  const std::uint64_t start = updater.environment.tick();
  for (;;) {
    if (updater.cancelRequested) Fail("更新已取消");
    // Tested before the process wait, so a helper that wrote its marker and then ended still
    // counts as ready.
    if (MarkerFileHolds(job, L"ready-" + id, id)) break;
    if (updater.environment.wait_process(process.get(), kReadyPollMs)) Fail("更新辅助组件拒绝交接，请手动从官网安装");
    if (updater.environment.tick() - start >= kReadyWaitMs) Fail("更新交接超时");
  }
  // Set before the state is announced, so a commit or cancel prompted by "installation_ready"
  // finds the flag up.
  updater.handoffReady = true;
  SetUpdateState(updater, L"installation_ready", L"已校验，等待当前窗口安全退出后安装。");
}

void InstallTask(Updater& updater) {
  try {
    HandOffInstall(updater);
  } catch (const std::exception&) {
    if (updater.cancelRequested) throw;
    const std::wstring text = ExceptionText(std::current_exception());
    if (StateOf(updater) == L"verified") {
      SetUpdateState(updater, L"verified", text);
      return;
    }
    // The helper may already be running, for instance after a timeout; the marker calls the
    // install off.
    WriteCancelMarker(updater);
    SetUpdateState(updater, L"error", text);
  }
}

bool IsHandoffReady(const Updater& updater) { return updater.handoffReady; }

bool CommitHandoff(Updater& updater) {
  if (!updater.handoffReady) return false;
  std::wstring folder, id;
  {
    std::lock_guard guard(updater.lock);
    folder = updater.jobFolder;
    id = updater.taskId;
  }
  try {
    WriteNewFile(folder + L"\\commit-" + id, WideToUtf8(id));
  } catch (const std::exception&) {
    // handoffReady stays set, so the caller can still try again or cancel.
    return false;
  }
  updater.committed = true;
  // Cleared so that a later CancelHandoff puts no cancel marker beside the commit marker.
  updater.handoffReady = false;
  return true;
}

void CancelHandoff(Updater& updater) {
  // Tests and clears in one step, so a second cancel does nothing.
  if (!updater.handoffReady.exchange(false)) return;
  WriteCancelMarker(updater);
  SetUpdateState(updater, L"verified", L"已取消安装，可以继续编辑。");
}

}  // namespace rovuqx::shell
