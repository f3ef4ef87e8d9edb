// The desktop program's update client: the manifest check against the update server, the
// installer's download into a fresh job folder of the per-user update cache with its size and
// SHA-256 checked while it arrives, the handoff of the verified installer to the update helper
// (helper copy, 9-line handoff file, "ready-", "commit-" and "cancel-" markers), and the Updater
// that runs one task at a time on a worker thread, takes the page's update commands and reports
// every change to the page as one update-state JSON document.
//
// Threads: the UI thread gives commands, commits and cancels; one worker thread at a time runs a
// task. The Updater's lock guards state, message, release and received; flags are atomic. Task
// failures never leave the worker thread: they become the state "error" (or "cancelled" after a
// cancel request) with a complete Chinese sentence.
//
// The network is reached through UpdateTransport, one HTTPS exchange without redirects; redirects,
// the host whitelist, the encoding rule, cancel tests and the 256 KiB reads are HttpsRequest's, so
// every transport is held to them. The program's transport is WinHTTP (OpenWinHttpTransport).
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.h"

namespace rovuqx::shell {

// The update server's host name, a setting of the build (ROVUQX_UPDATE_HOST); its root address
// is the product website.
std::wstring UpdateHost();

// --- Manifest ----------------------------------------------------------------------------------

// The parsed manifest. An empty record has empty texts, size 0 and published true.
struct UpdateRelease {
  std::wstring version;
  std::wstring releaseNotes;  // at most 131072 UTF-16 units
  std::wstring installerUrl;
  std::wstring installerSha256;  // lower-cased
  std::wstring appId;
  std::uint64_t installerSize = 0;
  bool published = true;
};

inline constexpr std::size_t kManifestMaxBytes = 1048576;
inline constexpr std::uint64_t kInstallerMaxBytes = 34359738368ULL;

// Member readers over an object that may be absent (null or not an object); none throws for a
// missing member. JsonNamedSize throws "数字字段无效" for a string that is not 1 to 20 digits.
bool JsonNamedBool(const Json* object, std::string_view name, bool fallback);
const Json* JsonNamedObject(const Json* object, std::string_view name);
std::wstring JsonNamedString(const Json* object, std::string_view name);
std::uint64_t JsonNamedSize(const Json* object, std::string_view name);

// The manifest text (at most 1048576 UTF-16 units, not empty) as a release; throws the Chinese
// sentences of the manifest's rules.
UpdateRelease ParseUpdateManifest(std::wstring_view text);

// -1, 0 or 1 as a sorts before, with or after b by semantic-version precedence; `valid` (when
// given) tells whether both are valid versions of at most 127 characters. An invalid pair is 0.
int CompareSemver(std::wstring_view a, std::wstring_view b, bool* valid = nullptr);
bool IsValidSemver(std::wstring_view version);

// The product version of the program's own version resource as major.minor.build; "0.0.0"
// without one.
std::wstring CurrentVersion();
namespace detail {
// CurrentVersion of the program file at `path`.
std::wstring FileProductVersion(const std::wstring& path);
}  // namespace detail

// Published, a valid version, the application id, a size of 1 byte to 32 GiB, 64 hex digits and
// an installer URL on the whitelist.
bool IsVerifiableInstaller(const UpdateRelease& release);

// --- HTTPS -------------------------------------------------------------------------------------

enum class UpdateUrlKind { Manifest, Installer };

struct HttpsUrl {
  std::wstring host;  // lower-cased
  std::wstring path;  // path and query; "/" when both are empty
  std::uint16_t port = 443;
};

// An https URL on port 443 without user, password or "#"; else "更新地址必须是官方 HTTPS 地址".
HttpsUrl ParseHttpsUrl(std::wstring_view url);
// The update host or its bare domain, and the manifest's path or an installer's.
bool IsAllowedUpdateUrl(std::wstring_view url, UpdateUrlKind kind);

// One GET's answer: the status and the two headers HttpsRequest reads, then the body.
class UpdateResponse {
 public:
  virtual ~UpdateResponse() = default;
  virtual DWORD Status() = 0;  // 0 when it cannot be read
  virtual std::optional<std::wstring> Header(const wchar_t* name) = 0;
  // Up to `capacity` body bytes; 0 at the end. A failure throws "更新数据读取失败".
  virtual std::size_t Read(std::byte* buffer, std::size_t capacity) = 0;
};

// HTTPS GETs that follow no redirect, identity encoding asked for.
class UpdateTransport {
 public:
  virtual ~UpdateTransport() = default;
  // Connects to host:port and sends GET path; throws "网络请求未能建立" when the connection or
  // request cannot be made, "更新服务器连接失败，请稍后重试" when sending or receiving fails.
  virtual std::unique_ptr<UpdateResponse> Get(const HttpsUrl& url) = 0;
};

// A WinHTTP session ("RovuQX-Updater/1", automatic proxy, time-outs 8/10/15/15 s, TLS only,
// redirects never followed); "网络请求未能建立" when it cannot be opened.
std::unique_ptr<UpdateTransport> OpenWinHttpTransport();

using BodyChunk = std::function<void(const std::byte* bytes, std::size_t count)>;

// One GET of `url` through `transport`, following at most three redirects by hand, each target on
// the whitelist of `kind`; the body goes to on_chunk in reads of up to 256 KiB, the cancel flag
// tested before every request and every read.
void HttpsRequest(UpdateTransport& transport, std::wstring_view url, UpdateUrlKind kind,
                  const std::atomic<bool>& cancel, const BodyChunk& on_chunk);

// --- Updater -------------------------------------------------------------------------------------

// What the updater takes from the system; every member left empty is the real one.
struct UpdaterEnvironment {
  // Hands one update-state JSON document to the main window; false when it could not be posted.
  // Default: PostPageJson to the window with the message `post_message` (nothing is posted while
  // that is 0); the window's handler deletes the std::wstring* in lparam once the page has it.
  std::function<bool(const std::wstring& json)> post;
  UINT post_message = 0;  // the main window's WM_POST_PAGE_JSON
  // Opens the transport of one request. Default: OpenWinHttpTransport.
  std::function<std::unique_ptr<UpdateTransport>()> open_transport;
  // Monotonic milliseconds. Default: GetTickCount64.
  std::function<std::uint64_t()> tick;
  // The update cache folder. Default: UpdateCacheDir.
  std::function<std::wstring()> cache_dir;
  // Bytes free to the user on the volume of `folder`; nullopt when the query fails.
  std::function<std::optional<std::uint64_t>(const std::wstring& folder)> free_bytes;
  // The running program's path and the registered install folder. Defaults: OwnExePath,
  // ReadInstallLocation.
  std::function<std::wstring()> own_exe_path;
  std::function<std::wstring()> install_location;
  // Starts the helper; returns its process handle (null on failure). Default: CreateProcessW.
  std::function<HANDLE(const std::wstring& program, std::wstring command_line, const std::wstring& folder)>
      start_helper;
  // Waits up to `ms` for `process` to end; true when it has. Default: WaitForSingleObject.
  std::function<bool(HANDLE process, DWORD ms)> wait_process;
  // How long ShutdownUpdater waits for a running task before it leaves the thread to end alone.
  DWORD shutdown_wait_ms = 3000;
};

struct Updater {
  HWND window = nullptr;
  std::wstring installRoot;
  std::wstring jobFolder;
  std::wstring currentVersion;
  std::wstring state = L"idle";
  std::wstring message;
  std::wstring taskId;
  UpdateRelease release;
  std::uint64_t received = 0;
  std::atomic<bool> automatic{false};
  std::atomic<bool> cancelRequested{false};
  std::atomic<bool> busy{false};
  std::atomic<bool> handoffReady{false};
  std::atomic<bool> committed{false};
  std::atomic<bool> shuttingDown{false};
  std::thread worker;
  std::mutex lock;

  UpdaterEnvironment environment;
  // Signalled by a task's thread when it has ended; ShutdownUpdater's bounded wait.
  HANDLE workerDone = nullptr;
  ~Updater();
};

using UpdaterTask = std::function<void(Updater&)>;

// The updater in the state "idle". Shared: a task's thread holds it too, so that a thread left to
// end alone at shutdown never outlives it.
std::shared_ptr<Updater> CreateUpdater(HWND window, std::wstring install_root, std::wstring current_version,
                                       UpdaterEnvironment environment = {});

// The tasks.
void CheckForUpdate(Updater& updater);
void DownloadUpdate(Updater& updater);
void HandOffInstall(Updater& updater);
// HandOffInstall with its own failure handling (a failure before "preparing" keeps "verified").
void InstallTask(Updater& updater);

// A page command: "state", "cancel", "check", "check-auto", "download", "install"; others are
// ignored. UI thread. (The web bridge calls this with the text after "update" and a tab.)
void HandleUpdateCommand(const std::shared_ptr<Updater>& updater, std::wstring_view command);
// Starts `task` on a new worker thread unless one runs.
void RunUpdaterTask(const std::shared_ptr<Updater>& updater, UpdaterTask task);
void SetUpdateState(Updater& updater, std::wstring state, std::wstring message);
void PostUpdateState(Updater& updater);
// The update-state JSON under the updater's lock.
std::wstring UpdateStateJson(Updater& updater);
std::wstring UpdateJsonQuote(std::wstring_view text);
// The failure's message as UTF-16; "更新操作失败" when it is not valid UTF-8.
std::wstring ExceptionText(const std::exception& failure);
// Stops the updater at program exit: nothing more is posted, the running task is asked to stop
// and waited for (bounded), an uncommitted handoff attempt gets its "cancel-" marker.
void ShutdownUpdater(std::shared_ptr<Updater> updater);

// Posts a heap-allocated copy of `json` (a std::wstring the receiver deletes) with `message` and
// no wparam; frees it when the post fails.
bool PostPageJson(HWND window, UINT message, const std::wstring& json);

// --- Handoff -----------------------------------------------------------------------------------

bool IsRegisteredInstall(Updater& updater);
bool IsHandoffReady(const Updater& updater);
// Writes "commit-" + task id when a handoff is ready; true when it was written.
bool CommitHandoff(Updater& updater);
// Writes "cancel-" + task id when a handoff is ready and returns to "verified".
void CancelHandoff(Updater& updater);

// The 9-line handoff file's text.
std::string HandoffText(const UpdateRelease& release, DWORD process_id, std::uint64_t creation_time,
                        const std::wstring& own_path, const std::wstring& install_root,
                        const std::wstring& job_folder, const std::wstring& task_id);
// "RovuQX-update.msi" for an installer URL ending in ".msi", else "RovuQX-update.exe".
std::wstring InstallerFileName(const UpdateRelease& release);

}  // namespace rovuqx::shell
