/*
 * Fetches the release stored by the last check and leaves it in a new job folder under its
 * installer name. DownloadUpdate copies the release from the updater under its lock and works on
 * that copy, so a later change to the shared fields cannot mix two releases. HttpsRequest delivers
 * the body in chunks, and a lambda writes, hashes and counts them. Size and digest are compared
 * before the rename, so the final name stands for a complete file; HandOffInstall finds it again
 * through jobFolder and InstallerFileName.
 */
#include "shell_update_client/download.h"

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>

#include "shell_update_client/handoff.h"
#include "shell_update_client/https_request.h"
#include "shell_update_client/shell_update_client.h"
#include "shell_update_client/shell_update_client_internal.h"
#include "shell_update_client/versions.h"
#include "shell_update_support/shell_update_support.h"

namespace rovuqx::shell {
namespace {

using detail::EndsWith;
using detail::Fail;
using detail::Widen;

// 100 MiB that must be free beyond the installer's own size.
constexpr std::uint64_t kFreeSpaceMargin = 104857600;
constexpr std::uint64_t kProgressPeriodMs = 250;

}  // namespace

std::wstring InstallerFileName(const UpdateRelease& release) {
  return EndsWith(release.installerUrl, L".msi") ? L"RovuQX-update.msi" : L"RovuQX-update.exe";
}

void DownloadUpdate(Updater& updater) {
  UpdateRelease release;
  std::wstring current;
  {
    std::lock_guard guard(updater.lock);
    release = updater.release;
    current = updater.currentVersion;
    updater.automatic = false;
    updater.received = 0;
  }
  // The updater's state is not consulted here, so the release itself has to qualify; an empty or
  // already installed one is refused.
  if (!IsVerifiableInstaller(release) || CompareSemver(release.version, current) <= 0) {
    Fail("尚无可验证的新版本安装包，请到官网查看");
  }
  const UpdaterEnvironment& environment = updater.environment;
  const std::wstring cache = environment.cache_dir();
  {
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(cache), error);
    // The system's own text may not be UTF-8; the page gets a sentence of ours.
    if (error) Fail("无法创建用户更新缓存");
  }
  if (!IsPlainEntry(cache, true)) Fail("更新缓存目录不是普通目录");
  const std::optional<std::uint64_t> free = environment.free_bytes(cache);
  if (!free || *free < release.installerSize + kFreeSpaceMargin) Fail("用户更新缓存磁盘空间不足");

  const std::wstring job = cache + L"\\job-" + NewTaskId();
  {
    std::lock_guard guard(updater.lock);
    updater.jobFolder = job;
  }
  // Fails when the folder already exists, so the task does not share one with an earlier download.
  if (!::CreateDirectoryW(job.c_str(), nullptr)) Fail("无法创建独立更新缓存");
  const std::wstring part = job + L"\\setup.part";
  HandleGuard file(
      ::CreateFileW(part.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) Fail("无法写入更新缓存");
  SetUpdateState(updater, L"downloading", L"正在后台下载更新包…");

  try {
    Sha256State hash = Sha256Begin();
    std::uint64_t received = 0;
    std::uint64_t last_post = environment.tick();
    {
      const std::unique_ptr<UpdateTransport> transport = environment.open_transport();
      HttpsRequest(*transport, release.installerUrl, UpdateUrlKind::Installer, updater.cancelRequested,
                   [&](const std::byte* bytes, std::size_t count) {
                     // received stays within installerSize, so the subtraction cannot wrap. With
                     // 1000 declared and 900 received, a chunk of 200 exceeds the remaining 100
                     // and fails before it is written.
                     if (count > release.installerSize - received) Fail("安装包大于官方声明大小");
                     DWORD written = 0;
                     if (count > std::numeric_limits<DWORD>::max() ||
                         !::WriteFile(file.get(), bytes, static_cast<DWORD>(count), &written, nullptr) ||
                         written != count) {
                       Fail("更新缓存写入失败");
                     }
                     Sha256Update(hash, {bytes, count});
                     received += count;
                     {
                       std::lock_guard guard(updater.lock);
                       updater.received = received;
                     }
                     const std::uint64_t now = environment.tick();
                     if (now - last_post > kProgressPeriodMs) {
                       last_post = now;
                       PostUpdateState(updater);
                     }
                   });
    }
    // Catches a body that ended early, which the chunk test lets through.
    if (received != release.installerSize || Widen(Sha256HexDigest(hash)) != release.installerSha256) {
      Fail("安装包大小或 SHA-256 校验失败，未执行安装");
    }
    if (!::FlushFileBuffers(file.get())) Fail("无法提交更新缓存");
    // The handle shares reading but not deletion, so the rename below would fail while it is open.
    file.reset();
    const std::wstring installer = job + L"\\" + InstallerFileName(release);
    if (!::MoveFileExW(part.c_str(), installer.c_str(), MOVEFILE_WRITE_THROUGH)) Fail("无法保存已校验更新包");
    SetUpdateState(updater, L"verified",
                   IsRegisteredInstall(updater) ? L"补丁已校验，正在准备安装。"
                                                : L"下载与 SHA-256 校验完成；开发运行模式请从官网手动安装。");
  } catch (...) {
    // Closed first for the same reason: DeleteFileW fails while this handle is open.
    file.reset();
    ::DeleteFileW(part.c_str());
    throw;
  }
}


}  // namespace rovuqx::shell
