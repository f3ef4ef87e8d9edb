// Start-up in this process, from the command line to the shutdown, with a fake worker program
// and a fake WebView2 loader in a scratch install; errors are recorded instead of shown.
#include "shell/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/main_window.h"
#include "shell/single_instance.h"
#include "shell_update_support/testing/scratch.h"
#include "shell_update_support/shell_update_support.h"

namespace rovuqx::shell {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;
using testing::read_bytes;
using testing::write_bytes;

fs::path TestBinaries() { return fs::path(OwnExePath()).parent_path(); }

// The process a log file of the fake names has ended, or ends within a few seconds.
bool Ended(DWORD pid) {
  HandleGuard process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  return !process.valid() || ::WaitForSingleObject(process.get(), 5000) == WAIT_OBJECT_0;
}

struct Case {
  const char* name;
  bool installed = false;
  bool worker = true;                        // the fake worker program is there
  const char* loader = "version";            // the fake loader's answer, or nullptr: no loader
  const wchar_t* first_launch = L"fail";     // ROVUQX_FAKE_FIRST_LAUNCH
  const wchar_t* server = L"now";            // ROVUQX_FAKE_SERVER
  bool program_path = true;
  enum { kAppData, kNoAppData, kAppDataIsAFile } app_data = kAppData;
  bool runtime_fails = false;
  bool clock_jumps = false;                  // the tick count jumps to the deadline after the first reading
  bool stale_runtime_file = false;           // an earlier program with this process id left its runtime file
  int exit_code = 0;
  std::vector<std::wstring> messages = {};
  bool navigated = false;
  bool first_launch_ran = false;
  bool server_ran = false;
};

class Startup : public ::testing::Test {
 protected:
  struct Run {
    int exit_code = -1;
    std::vector<std::wstring> messages;
    std::vector<bool> owned;  // whether each message had an owner window
    std::optional<std::wstring> navigated;
  };

  fs::path Program(const Case& c) const {
    return c.installed ? scratch_ / L"RovuQX.exe" : scratch_ / L"bin" / L"RovuQX.exe";
  }

  void Prepare(const Case& c) {
    const fs::path folder = Program(c).parent_path();
    fs::create_directories(folder);
    fs::create_directories(scratch_ / L"log");
    if (c.installed) write_bytes(folder / L"resources" / L"ui.pak", "PK");
    if (c.worker) {
      fs::create_directories(scratch_ / L"runtime");
      fs::copy_file(TestBinaries() / L"fake_worker.exe", scratch_ / L"runtime" / L"rovuqx-worker.exe");
    }
    if (c.loader) {
      fs::copy_file(TestBinaries() / L"fake_webview2" / L"WebView2Loader.dll", folder / L"WebView2Loader.dll");
      write_bytes(folder / L"webview2-fake.txt", c.loader);
    }
    if (c.app_data == Case::kAppDataIsAFile) write_bytes(scratch_ / L"appdata", "not a folder");
    if (c.stale_runtime_file) write_bytes(RuntimeFile(c), "[runtime]\r\nurl=http://127.0.0.1:8/?token=stale\r\n");
    ::SetEnvironmentVariableW(L"ROVUQX_FAKE_FIRST_LAUNCH", c.first_launch);
    ::SetEnvironmentVariableW(L"ROVUQX_FAKE_SERVER", c.server);
    ::SetEnvironmentVariableW(L"ROVUQX_FAKE_LOG", (scratch_ / L"log").c_str());
    ::SetEnvironmentVariableW(L"ROVUQX_EDITION", L"trial");
  }

  fs::path RuntimeFile(const Case& c) const {
    return (c.installed ? scratch_ / L"appdata" / L"RovuQX" / L"runtime" : scratch_ / L"bin") /
           (L"runtime-" + std::to_wstring(::GetCurrentProcessId()) + L".ini");
  }

  Run Start(const Case& c, std::vector<std::wstring> arguments = {}) {
    Prepare(c);
    Run run;
    AppEnvironment environment;
    const fs::path program = Program(c);
    environment.program_path = [&]() -> std::optional<std::wstring> {
      if (!c.program_path) return std::nullopt;
      return program.wstring();
    };
    environment.local_app_data = [&]() -> std::optional<std::wstring> {
      if (c.app_data == Case::kNoAppData) return std::nullopt;
      return (scratch_ / L"appdata").wstring();
    };
    environment.show_error = [&](HWND owner, const std::wstring& text) {
      run.messages.push_back(text);
      run.owned.push_back(owner != nullptr);
    };
    int ticks = 0;
    environment.tick = [&]() -> std::uint64_t {
      if (ticks == 0 && window_opens_) window_opens_();
      if (c.clock_jumps) return ticks++ == 0 ? 1000ull : 31000ull;
      ++ticks;
      return ::GetTickCount64();
    };
    if (c.runtime_fails) environment.initialize_runtime = [] { return E_FAIL; };
    environment.navigate = [&](HWND window) {
      run.navigated = Globals().runtimeUrl;
      ::PostMessageW(window, WM_CLOSE, 0, 0);
    };
    // The web view's own tests are elsewhere; here the page stays away unless a test asks for it.
    if (!real_web_view_) environment.create_web_view = [](HWND, void*, const std::wstring&) {};
    // Only the hanging first_launch waits out its time, long enough for the fake to have started
    // and logged on a loaded machine; the others may take all the time they need.
    environment.first_launch_wait_ms = std::wstring_view(c.first_launch) == L"hang" ? 5000 : 60000;
    environment.mutex_wait_ms = mutex_wait_ms_;
    arguments.insert(arguments.begin(), program.wstring());
    run.exit_code = RunApp(arguments, environment);
    return run;
  }

  // The pids of the fake's starts with `command`, from its log files, and their first lines.
  std::vector<std::pair<DWORD, std::string>> Starts(const std::wstring& command) const {
    std::vector<std::pair<DWORD, std::string>> starts;
    for (const auto& entry : fs::directory_iterator(scratch_ / L"log")) {
      const std::wstring name = entry.path().stem().wstring();
      if (!name.starts_with(command + L"-")) continue;
      starts.emplace_back(std::stoul(name.substr(command.size() + 1)), read_bytes(entry.path()));
    }
    return starts;
  }

  // A new scratch install for each case.
  void Fresh() {
    folder_.reset();
    folder_.emplace();
    scratch_ = folder_->path();
  }

  void SetUp() override { Fresh(); }

  std::optional<ScratchFolder> folder_;
  std::function<void()> window_opens_;  // at the first reading of the tick count, once the window exists
  DWORD mutex_wait_ms_ = 30000;
  bool real_web_view_ = false;
  fs::path scratch_;
};

TEST_F(Startup, EndsWithTheExitCodeAndMessageOfEachOutcome) {
  const std::wstring kNoService = L"本地服务未能启动，请查看诊断记录。";
  const std::wstring kNoReader = L"阅读组件未能自动安装。请运行随附的 WebView2 离线安装器，再打开罗甫·启翔。";
  const std::wstring kNoStart = L"无法启动本地服务，请查看运行环境路径。";
  const Case cases[] = {
      {.name = "url at once", .navigated = true, .server_ran = true},
      {.name = "url late, installed", .installed = true, .server = L"late", .navigated = true, .server_ran = true},
      {.name = "url late after a stale runtime file", .server = L"late", .stale_runtime_file = true, .navigated = true,
       .server_ran = true},
      {.name = "worker exits", .server = L"exit", .messages = {kNoService}, .server_ran = true},
      {.name = "no url by the deadline", .server = L"never", .clock_jumps = true, .messages = {kNoService},
       .server_ran = true},
      {.name = "no loader, first_launch succeeds", .loader = nullptr, .first_launch = L"ok", .navigated = true,
       .first_launch_ran = true, .server_ran = true},
      {.name = "empty version, first_launch fails", .loader = "empty", .exit_code = 1, .messages = {kNoReader},
       .first_launch_ran = true},
      {.name = "loader error, first_launch hangs", .loader = "error", .first_launch = L"hang", .exit_code = 1,
       .messages = {kNoReader}, .first_launch_ran = true},
      {.name = "no worker in a source tree", .worker = false, .exit_code = 1, .messages = {L"未找到本地运行环境。"}},
      {.name = "no worker installed", .installed = true, .worker = false, .exit_code = 2, .messages = {kNoStart}},
      {.name = "no program path", .program_path = false, .exit_code = 1},
      {.name = "no application data", .installed = true, .app_data = Case::kNoAppData, .exit_code = 1},
      {.name = "runtime folder not made", .installed = true, .app_data = Case::kAppDataIsAFile, .exit_code = 1,
       .messages = {L"无法创建当前用户的运行目录。"}},
      // The worker is ended with its job before it gets to write its log.
      {.name = "no Windows Runtime", .runtime_fails = true, .exit_code = 2, .messages = {L"无法初始化 Windows 桌面组件。"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    const Run run = Start(c);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.messages, c.messages);
    // Only the watch's message comes once the window exists.
    for (std::size_t i = 0; i < run.messages.size(); ++i) EXPECT_EQ(run.owned[i], run.messages[i] == kNoService);
    EXPECT_EQ(run.navigated.has_value(), c.navigated);
    if (run.navigated) {
      EXPECT_EQ(*run.navigated, L"http://127.0.0.1:9/?token=fake");
    }

    const auto first_launches = Starts(L"first_launch");
    const auto servers = Starts(L"server");
    EXPECT_EQ(first_launches.size(), c.first_launch_ran ? 1u : 0u);
    EXPECT_EQ(servers.size(), c.server_ran ? 1u : 0u);
    // No worker outlives the run, a hanging first_launch included, and none sees ROVUQX_EDITION.
    for (const auto& [pid, log] : first_launches) {
      EXPECT_TRUE(Ended(pid)) << "first_launch " << pid;
      EXPECT_TRUE(log.ends_with("\n-\n")) << log;
    }
    const fs::path root = scratch_;
    const std::wstring runtime_file = RuntimeFile(c).wstring();
    for (const auto& [pid, log] : servers) {
      EXPECT_TRUE(Ended(pid)) << "server " << pid;
      const std::string expected = WideToUtf8(QuoteArg((root / L"runtime" / L"rovuqx-worker.exe").wstring())) +
                                   " server --runtime " + WideToUtf8(QuoteArg(runtime_file)) + " --owner-pid " +
                                   std::to_string(::GetCurrentProcessId()) + "\n" + WideToUtf8(root.wstring()) +
                                   "\n-\n";
      EXPECT_EQ(log, expected);
    }
    EXPECT_FALSE(fs::exists(runtime_file));
  }
}

// The single-instance mutex held by another thread of this process, as another instance would, for
// `hold_ms` or (INFINITE) until the object ends.
class HeldMutex {
 public:
  HeldMutex(const std::wstring& name, DWORD hold_ms) : done_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    thread_ = std::thread([this, name, hold_ms] {
      HANDLE mutex = ::CreateMutexW(nullptr, TRUE, name.c_str());
      held_.set_value();
      ::WaitForSingleObject(done_.get(), hold_ms);
      released_ = true;
      ::ReleaseMutex(mutex);
      ::CloseHandle(mutex);
    });
    held_.get_future().wait();
  }
  ~HeldMutex() {
    ::SetEvent(done_.get());
    thread_.join();
  }
  bool released() const { return released_; }

 private:
  HandleGuard done_;
  std::promise<void> held_;
  std::atomic<bool> released_{false};
  std::thread thread_;
};

TEST_F(Startup, WaitsForTheSingleInstanceMutexAlsoWithANewWindowAndGoesOnAfterItsTimeOut) {
  write_bytes(scratch_ / L"paper.md", "# paper");
  const Case c{.name = "mutex", .navigated = true, .server_ran = true};
  {
    HeldMutex held(MutexName(Program(c).wstring()), 1000);
    bool released_first = false;
    window_opens_ = [&] { released_first = held.released(); };
    const Run run = Start(c, {L"--new-window", (scratch_ / L"paper.md").wstring()});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(released_first) << "the window opened while another instance held the mutex";
  }
  Fresh();
  HeldMutex held(MutexName(Program(c).wstring()), INFINITE);
  mutex_wait_ms_ = 100;
  window_opens_ = {};
  const Run run = Start(c);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(run.navigated.has_value());
  EXPECT_FALSE(held.released());
}

TEST_F(Startup, ShowsThePageThroughTheLoaderOrSaysTheLoaderIsMissing) {
  real_web_view_ = true;
  const Case with_loader{.name = "loader"};
  const Run shown = Start(with_loader);
  EXPECT_EQ(shown.exit_code, 0);
  EXPECT_TRUE(shown.messages.empty());
  // The fake page has no rovuRequestClose: the close asked for on the URL's arrival closes at once.
  EXPECT_TRUE(Globals().navigated);

  Fresh();
  const Case without_loader{.name = "no loader", .loader = nullptr, .first_launch = L"ok"};
  const Run missing = Start(without_loader);
  EXPECT_EQ(missing.exit_code, 0);
  EXPECT_EQ(missing.messages, std::vector<std::wstring>{L"缺少 WebView2Loader.dll，请重新构建。"});
  EXPECT_EQ(missing.owned, std::vector<bool>{true});
  EXPECT_FALSE(Globals().navigated);
}

TEST_F(Startup, RegisterMdReturnsTheRegistrationsResultAndStartsNothing) {
  const Case c{.name = "register", .program_path = false};
  const Run run = Start(c, {L"--register-md"});
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_TRUE(run.messages.empty());
  EXPECT_TRUE(Starts(L"server").empty());
}

}  // namespace
}  // namespace rovuqx::shell
