/*
 * Starts the worker program inside a kill-on-close job, checks for the WebView2 runtime, and reads
 * the URL that a running server leaves in its runtime file. WatchRuntimeFile is one polling step:
 * the caller repeats it with its own clock until it returns ready or failed. TakeRuntimeSecret
 * then splits the URL it found into an address without the token and a cookie that carries it.
 * Failures come back as empty results, false or kFailed.
 */
#include "shell/worker_launch.h"

#include <objbase.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace rovuqx::shell {
namespace {

// JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK.
constexpr DWORD kJobLimits = 0x2800;
// Counted in characters including the terminator, so at most 4095 characters of a URL are read.
constexpr DWORD kRuntimeUrlCapacity = 4096;

using VersionFunction = HRESULT WINAPI(PCWSTR browser_folder, LPWSTR* version);

}  // namespace

std::wstring WorkerProgram(const std::wstring& root) {
  return (std::filesystem::path(root) / L"runtime" / L"rovuqx-worker.exe").wstring();
}

// The quoted program comes first because a process expects its own name as argument zero.
// `command` is appended as it stands, so its parts must already be quoted where needed.
std::wstring BuildRuntimeCommandLine(const std::wstring& worker, const std::wstring& command) {
  return QuoteArg(worker) + L" " + command;
}

// Begins with a space so that it can be appended directly to a command.
std::wstring ServerArguments(const std::wstring& runtime_file, DWORD owner_pid) {
  return L" --runtime " + QuoteArg(runtime_file) + L" --owner-pid " + std::to_wstring(owner_pid);
}

std::optional<JobProcess> StartInJob(const std::wstring& program, const std::wstring& command_line,
                                     const std::wstring& folder) {
  // CreateProcessW may write into its command line, so it gets a mutable, terminated copy rather
  // than the caller's string.
  std::vector<wchar_t> line(command_line.begin(), command_line.end());
  line.push_back(L'\0');
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  // Created suspended so that none of its code, and no child of its own, can run before the job
  // holds it.
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | CREATE_SUSPENDED,
                        nullptr, folder.c_str(), &startup, &created)) {
    return std::nullopt;
  }
  JobProcess worker{HandleGuard(created.hProcess), HandleGuard(::CreateJobObjectW(nullptr, nullptr))};
  HandleGuard thread(created.hThread);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = kJobLimits;
  // Order matters: the limits are set first, then the process is assigned, and only then does it
  // resume. ResumeThread returns the previous suspend count, 1 here, and the DWORD form of -1 on
  // failure.
  const bool contained =
      worker.job.valid() &&
      ::SetInformationJobObject(worker.job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits) &&
      ::AssignProcessToJobObject(worker.job.get(), worker.process.get()) &&
      ::ResumeThread(thread.get()) != static_cast<DWORD>(-1);
  if (!contained) {
    // Still suspended unless the resume itself failed after the assignment: either way it must not
    // run on outside a job.
    ::TerminateProcess(worker.process.get(), 1);
    return std::nullopt;
  }
  // The result owns the job handle. Closing the last handle kills what is in the job, so the
  // caller must keep this object for as long as the worker should run.
  return worker;
}

// Blocks the calling thread for up to `wait_ms`.
bool RunFirstLaunch(const std::wstring& worker, const std::wstring& root, DWORD wait_ms) {
  std::optional<JobProcess> launch = StartInJob(worker, BuildRuntimeCommandLine(worker, L"first_launch"), root);
  if (!launch) return false;
  DWORD exit_code = 1;
  // The exit code is asked for only after the process has ended; before that Windows would report
  // STILL_ACTIVE. A timeout or a failed wait counts as failure.
  const bool ended = ::WaitForSingleObject(launch->process.get(), wait_ms) == WAIT_OBJECT_0 &&
                     ::GetExitCodeProcess(launch->process.get(), &exit_code);
  return ended && exit_code == 0;  // a first_launch still running ends with its job here
}

SharedLibrary LoadWebView2Loader(const std::wstring& program_folder) {
  try {
    return SharedLibrary::open(std::filesystem::path(program_folder) / L"WebView2Loader.dll");
  } catch (const std::exception&) {
    // A loader that can't be opened becomes an empty library instead of an exception.
    return {};
  }
}

bool WebView2RuntimePresent(const SharedLibrary& loader) {
  auto* version_of = reinterpret_cast<VersionFunction*>(loader.find("GetAvailableCoreWebView2BrowserVersionString"));
  if (version_of == nullptr) return false;
  LPWSTR version = nullptr;
  const HRESULT result = version_of(nullptr, &version);
  // The string is judged before it is freed below; CoTaskMemFree accepts null, so the failure path
  // needs no branch.
  const bool present = SUCCEEDED(result) && version != nullptr && version[0] != L'\0';
  ::CoTaskMemFree(version);
  return present;
}

std::wstring ReadRuntimeUrl(const std::wstring& runtime_file) {
  std::wstring url(kRuntimeUrlCapacity, L'\0');
  const DWORD length =
      ::GetPrivateProfileStringW(L"runtime", L"url", L"", url.data(), kRuntimeUrlCapacity, runtime_file.c_str());
  // The returned length excludes the terminator, so this cuts the buffer to the text. A missing
  // file, section or key gives the empty default.
  url.resize(length);
  return url;
}

RuntimeWatch WatchRuntimeFile(const std::wstring& runtime_file, HANDLE worker, std::uint64_t now,
                              std::uint64_t deadline, std::wstring& url) {
  url = ReadRuntimeUrl(runtime_file);
  // The URL is checked first, so one already written wins even if the worker has exited or the
  // deadline has passed in the meantime.
  if (!url.empty()) return RuntimeWatch::kReady;
  // A zero timeout only polls the process, without blocking.
  if (::WaitForSingleObject(worker, 0) == WAIT_OBJECT_0 || now >= deadline) return RuntimeWatch::kFailed;
  return RuntimeWatch::kWaiting;
}

std::optional<RuntimeSecret> TakeRuntimeSecret(std::wstring_view runtime_url) {
  constexpr std::wstring_view kScheme = L"http://";
  constexpr std::wstring_view kParam = L"token=";
  if (!runtime_url.starts_with(kScheme)) return std::nullopt;
  const std::size_t slash = runtime_url.find(L'/', kScheme.size());
  if (slash == std::wstring_view::npos) return std::nullopt;
  const std::wstring_view authority = runtime_url.substr(kScheme.size(), slash - kScheme.size());
  // The last colon separates the port, so a bracketed IPv6 host keeps its inner colons.
  const std::size_t colon = authority.rfind(L':');
  if (colon == std::wstring_view::npos || colon == 0 || colon + 1 == authority.size()) return std::nullopt;
  const std::wstring_view port = authority.substr(colon + 1);
  for (const wchar_t c : port)
    if (c < L'0' || c > L'9') return std::nullopt;
  const std::wstring_view target = runtime_url.substr(slash);
  const std::size_t mark = target.find(L'?');
  RuntimeSecret secret;
  secret.url = std::wstring(runtime_url.substr(0, slash)) + std::wstring(target.substr(0, mark));
  wchar_t separator = L'?';
  // Walks the query pair by pair, or not at all without one. For /app?token=abc&x=1 the first pass
  // stores abc and the second appends ?x=1, leaving /app?x=1. On the last pair `at` ends one past
  // the size, which stops the loop.
  for (std::size_t at = mark == std::wstring_view::npos ? target.size() : mark + 1; at < target.size();) {
    const std::size_t end = std::min(target.find(L'&', at), target.size());
    const std::wstring_view pair = target.substr(at, end - at);
    at = end + 1;
    if (pair.starts_with(kParam)) {
      // A repeated token parameter overwrites the earlier one, so the last value counts.
      secret.cookie.value = std::wstring(pair.substr(kParam.size()));
    } else if (!pair.empty()) {
      secret.url += separator;
      secret.url += pair;
      // Only the first kept pair gets the question mark, wherever the token stood.
      separator = L'&';
    }
  }
  if (secret.cookie.value.empty()) return std::nullopt;
  // Browsers don't separate cookies by port, so the port goes into the name to keep servers on one
  // host apart: port 8123 gives rovuqx_token_8123.
  secret.cookie.name = L"rovuqx_token_" + std::wstring(port);
  secret.cookie.domain = std::wstring(authority.substr(0, colon));
  secret.cookie.path = L"/";
  return secret;
}

}  // namespace rovuqx::shell
