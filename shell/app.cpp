#include "shell/app.h"

#include <roapi.h>
#include <shlobj.h>

#include <cstdlib>
#include <filesystem>

#include "base/shared_library.h"
#include "shell/file_associations.h"
#include "shell/main_window.h"
#include "shell/single_instance.h"
#include "shell/update_adapter.h"
#include "shell_update_support/shell_update_support.h"
#include "shell/webview2_host.h"
#include "shell/worker_launch.h"

namespace rovuqx::shell {
namespace {

namespace fs = std::filesystem;

constexpr DWORD kFullPathCapacity = 32768;
constexpr wchar_t kCaption[] = L"罗甫·启翔";

// Per-monitor v2 where the system has it; it fails under wine and before Windows 10 1703, and the
// program then runs with the awareness it has.
void SetDpiAwareness() {
  using SetContext = BOOL WINAPI(DPI_AWARENESS_CONTEXT);
  HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
  if (user32 == nullptr) return;
  if (auto* set = reinterpret_cast<SetContext*>(reinterpret_cast<void*>(::GetProcAddress(user32, "SetProcessDpiAwarenessContext")))) {
    set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  }
}

std::optional<std::wstring> FullPath(const std::wstring& argument) {
  std::wstring path(kFullPathCapacity, L'\0');
  const DWORD length = ::GetFullPathNameW(argument.c_str(), kFullPathCapacity, path.data(), nullptr);
  if (length == 0 || length >= kFullPathCapacity) return std::nullopt;
  path.resize(length);
  return path;
}

std::optional<std::wstring> RealProgramPath() {
  try {
    return OwnExePath();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::wstring> RealLocalAppData() {
  PWSTR folder = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder);
  std::optional<std::wstring> path;
  if (SUCCEEDED(result) && folder != nullptr) path = std::wstring(folder);
  ::CoTaskMemFree(folder);
  return path;
}

// The main web view's profile: beside the runtime file when installed, else in the source tree's
// work folder.
std::wstring UserDataFolder(const Layout& layout, const fs::path& runtime_folder) {
  if (layout.installed) return (runtime_folder / L"webview-profile").wstring();
  const fs::path root = layout.root;
  std::error_code error;
  if (fs::exists(root / L"code" / L".development-layout", error)) return (root / L"code" / L"work" / L"webview-profile").wstring();
  return (root / L"work" / L"webview-profile").wstring();
}

void CreateRealWebView(HWND window, void* create_environment, const std::wstring& user_data_folder,
                       const std::function<void(HWND, const std::wstring&)>& show_error) {
  if (create_environment == nullptr) {
    show_error(window, L"缺少 WebView2Loader.dll，请重新构建。");
    ::DestroyWindow(window);
    return;
  }
  MainWebViewStart start;
  start.environment_created = [window](std::shared_ptr<IUnknown> environment) {
    return OnEnvironmentCreated(window, std::move(environment));
  };
  start.controller_created = [window](std::unique_ptr<WebViewHost> host) { OnMainControllerCreated(window, std::move(host)); };
  start.events = MainWebViewEvents(window);
  if (FAILED(CreateMainWebView(create_environment, user_data_folder, window, std::move(start)))) ::DestroyWindow(window);
}

AppEnvironment WithDefaults(AppEnvironment environment) {
  if (!environment.program_path) environment.program_path = RealProgramPath;
  if (!environment.local_app_data) environment.local_app_data = RealLocalAppData;
  if (!environment.show_error) {
    environment.show_error = [](HWND owner, const std::wstring& text) {
      ::MessageBoxW(owner, text.c_str(), kCaption, MB_OK | MB_ICONERROR);
    };
  }
  if (!environment.tick) environment.tick = [] { return static_cast<std::uint64_t>(::GetTickCount64()); };
  if (!environment.initialize_runtime) environment.initialize_runtime = [] { return ::RoInitialize(RO_INIT_SINGLETHREADED); };
  if (environment.instance == nullptr) environment.instance = ::GetModuleHandleW(nullptr);
  if (!environment.create_web_view) {
    environment.create_web_view = [show_error = environment.show_error](HWND window, void* create,
                                                                        const std::wstring& user_data_folder) {
      CreateRealWebView(window, create, user_data_folder, show_error);
    };
  }
  return environment;
}

bool MayForward(const StartArguments& arguments) {
  return !arguments.newWindow && arguments.reviewValue.empty() && arguments.transferValue.empty() &&
         !arguments.pendingOpen.empty();
}

// From the worker's start to the end of RunApp: the job closed (ending the worker), the process
// handle closed and the runtime file, which the worker may have written, deleted.
struct WorkerRun {
  JobProcess worker;
  std::wstring runtime_file;
  ~WorkerRun() {
    worker.job.reset();
    worker.process.reset();
    Globals().jobObject = nullptr;
    Globals().workerProcess = nullptr;
    ::DeleteFileW(runtime_file.c_str());
  }
};

}  // namespace

StartArguments ParseCommandLine(const std::vector<std::wstring>& arguments) {
  StartArguments parsed;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::wstring& argument = arguments[i];
    const bool has_value = i + 1 < arguments.size();
    if (argument == L"--tab-transfer" && has_value) {
      parsed.transferValue = arguments[++i];
    } else if (argument == L"--review" && has_value) {
      parsed.reviewValue = arguments[++i];
    } else if (argument == L"--new-window") {
      parsed.newWindow = true;
    } else if (argument == L"--register-md") {
      parsed.registerMd = true;
      break;
    } else if (argument == L"--open-associated") {
      continue;
    } else if (IsOpenableDocument(argument)) {
      if (std::optional<std::wstring> path = FullPath(argument)) parsed.pendingOpen.push_back(std::move(*path));
    }
  }
  return parsed;
}

Layout DecideLayout(const std::wstring& program_path) {
  const fs::path folder = fs::path(program_path).parent_path();
  std::error_code error;
  Layout layout;
  layout.installed = fs::is_regular_file(folder / L"resources" / L"ui.pak", error);
  layout.programFolder = folder.wstring();
  layout.root = layout.installed ? folder.wstring() : folder.parent_path().wstring();
  return layout;
}

int RunApp(const std::vector<std::wstring>& arguments, const AppEnvironment& given) {
  const AppEnvironment environment = WithDefaults(given);
  SetDpiAwareness();
  StartArguments start = ParseCommandLine(arguments);
  const std::optional<std::wstring> own_path = environment.program_path();
  if (start.registerMd) return RegisterFileAssociations(own_path.value_or(L""));
  if (!own_path) return 1;

  ShellGlobals& globals = Globals();
  globals = ShellGlobals{};
  const Layout layout = DecideLayout(*own_path);
  globals.installed = layout.installed;
  globals.root = layout.root;
  globals.reviewValue = start.reviewValue;
  globals.transferValue = start.transferValue;
  globals.pendingOpen = start.pendingOpen;

  ::SetEnvironmentVariableW(L"ROVUQX_EDITION", nullptr);

  if (MayForward(start) && ForwardToRunningInstances(*own_path, start.pendingOpen)) return 0;
  InstanceMutex mutex;
  mutex.Acquire(MutexName(*own_path), environment.mutex_wait_ms);
  if (mutex.owned() && MayForward(start) && ForwardToRunningInstances(*own_path, start.pendingOpen)) return 0;

  fs::path runtime_folder = layout.programFolder;
  if (layout.installed) {
    const std::optional<std::wstring> app_data = environment.local_app_data();
    if (!app_data) return 1;
    runtime_folder = fs::path(*app_data) / L"RovuQX" / L"runtime";
    std::error_code error;
    fs::create_directories(runtime_folder, error);
    if (error || !fs::is_directory(runtime_folder, error)) {
      environment.show_error(nullptr, L"无法创建当前用户的运行目录。");
      return 1;
    }
  }
  globals.runtimeFile =
      (runtime_folder / (L"runtime-" + std::to_wstring(::GetCurrentProcessId()) + L".ini")).wstring();
  // A file of this name is left by an earlier program that had this process id and did not end
  // normally: its address, read before the new worker writes its own, would be taken for this one.
  ::DeleteFileW(globals.runtimeFile.c_str());

  // The installed worker is not looked for: a missing one is reported when it cannot be started.
  const std::wstring worker = WorkerProgram(layout.root);
  std::error_code error;
  if (!layout.installed && !fs::is_regular_file(worker, error)) {
    environment.show_error(nullptr, L"未找到本地运行环境。");
    return 1;
  }

  // Loaded for the rest of the run; the main window's web view comes from it.
  const SharedLibrary loader = LoadWebView2Loader(layout.programFolder);
  if (!WebView2RuntimePresent(loader) && !RunFirstLaunch(worker, layout.root, environment.first_launch_wait_ms)) {
    environment.show_error(nullptr, L"阅读组件未能自动安装。请运行随附的 WebView2 离线安装器，再打开罗甫·启翔。");
    return 1;
  }

  // Declared before the worker's run so that it ends after it: the job closes, then the apartment.
  struct Apartment {
    bool initialized = false;
    ~Apartment() {
      if (initialized) ::RoUninitialize();
    }
  } apartment;
  std::optional<JobProcess> started =
      StartInJob(worker,
                 BuildRuntimeCommandLine(worker, L"server") + ServerArguments(globals.runtimeFile, ::GetCurrentProcessId()),
                 layout.root);
  if (!started) {
    environment.show_error(nullptr, L"无法启动本地服务，请查看运行环境路径。");
    return 2;
  }
  WorkerRun run{std::move(*started), globals.runtimeFile};
  globals.workerProcess = run.worker.process.get();
  globals.jobObject = run.worker.job.get();

  if (FAILED(environment.initialize_runtime())) {
    environment.show_error(nullptr, L"无法初始化 Windows 桌面组件。");
    return 2;
  }
  apartment.initialized = true;

  MainWindowEnvironment window_environment;
  window_environment.instance = environment.instance;
  window_environment.show_error = environment.show_error;
  window_environment.tick = environment.tick;
  window_environment.navigate = environment.navigate;
  HWND window = CreateMainWindow(window_environment);
  // A second instance started meanwhile finds the window once it has the mutex.
  mutex.Release();
  if (window == nullptr) {
    environment.show_error(nullptr, L"无法初始化 Windows 桌面组件。");
    return 2;
  }
  globals.updater = MakeUpdateClient(window, globals.root);
  StartRuntimeWatch(window);
  environment.create_web_view(window, loader.loaded() ? loader.find("CreateCoreWebView2EnvironmentWithOptions") : nullptr,
                              UserDataFolder(layout, runtime_folder));

  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  globals.updater.reset();
  DiscardQueuedPageJson();
  globals.mainWebView.reset();
  globals.environment.reset();
  return 0;
}

}  // namespace rovuqx::shell
