#include "shell_update_client/shell_update_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "shell_update_support/testing/scratch.h"
#include "shell_update_client/tests/update_fakes.h"
#include "shell_update_support/shell_update_support.h"

namespace rovuqx::shell {
namespace {

namespace fs = std::filesystem;
using rovuqx::testing::ScratchFolder;
using rovuqx::testing::read_bytes;
using rovuqx::testing::write_bytes;
using testing::ScriptedAnswer;
using testing::ScriptedServer;
using testing::body;

const std::wstring kHost = UpdateHost();

std::string sha256_of(std::string_view bytes) {
  Sha256State state = Sha256Begin();
  Sha256Update(state, std::as_bytes(std::span(bytes.data(), bytes.size())));
  return Sha256HexDigest(state);
}

std::string manifest_for(std::string_view installer, const std::string& version = "2.0.0",
                         const std::string& name = "RovuQX-2.0.0.msi") {
  Json root = {{"ok", true},
               {"products",
                {{"rovu-qx",
                  {{"version", version},
                   {"release_notes", "修复\t与改进\n\x01"},
                   {"installer",
                    {{"url", WideToUtf8(L"https://" + kHost + L"/downloads/") + name},
                     {"sha256", sha256_of(installer)},
                     {"appId", "RovuQX.CPU.Offline"},
                     {"bytes", installer.size()}}}}}}}};
  return root.dump();
}

// An install root (RovuQX.exe and app\RovuQXUpdateHelper.exe), a cache, a clock, a scripted
// server and the posted JSON documents.
class UpdaterTest : public ::testing::Test {
 public:
  UpdaterTest() {
    write_bytes(root() / "RovuQX.exe", "program");
    write_bytes(root() / "app" / "RovuQXUpdateHelper.exe", helper_bytes);
  }

  fs::path root() const { return scratch / "install root"; }
  fs::path cache() const { return cache_dir; }

  std::shared_ptr<Updater> make(const std::wstring& version = L"1.0.0") {
    UpdaterEnvironment environment;
    environment.post = [this](const std::wstring& json) {
      std::lock_guard guard(lock);
      posts.push_back(WideToUtf8(json));
      return true;
    };
    environment.open_transport = server.transport();
    environment.tick = [this] { return clock.load(); };
    environment.cache_dir = [this] { return cache_dir.wstring(); };
    environment.free_bytes = [this](const std::wstring&) { return free; };
    environment.own_exe_path = [this] { return (root() / "RovuQX.exe").wstring(); };
    environment.install_location = [this] { return registered.wstring(); };
    environment.start_helper = [this](const std::wstring& program, std::wstring command_line,
                                      const std::wstring& folder) -> HANDLE {
      started_program = program;
      started_command = command_line;
      started_folder = folder;
      return helper ? helper(folder) : nullptr;
    };
    environment.wait_process = [this](HANDLE process, DWORD ms) {
      clock += ms;
      if (on_wait) on_wait();
      return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    };
    environment.shutdown_wait_ms = 10000;
    return CreateUpdater(nullptr, root().wstring(), version, environment);
  }

  // Runs one task to its end.
  void run(const std::shared_ptr<Updater>& updater, UpdaterTask task) {
    RunUpdaterTask(updater, std::move(task));
    updater->worker.join();
  }

  std::vector<std::string> states() {
    std::lock_guard guard(lock);
    std::vector<std::string> names;
    for (const std::string& post : posts) names.push_back(json::parse(post)["state"].get<std::string>());
    return names;
  }
  Json last_post() {
    std::lock_guard guard(lock);
    return posts.empty() ? Json() : json::parse(posts.back());
  }

  // A check that finds `installer` published, then its download.
  std::shared_ptr<Updater> downloaded(const std::string& installer, const std::string& name = "RovuQX-2.0.0.msi") {
    auto updater = make();
    server.add(body({manifest_for(installer, "2.0.0", name)}));
    run(updater, CheckForUpdate);
    server.add(body({installer}));
    run(updater, DownloadUpdate);
    return updater;
  }

  std::vector<fs::path> job_folders() const {
    std::vector<fs::path> folders;
    if (fs::exists(cache_dir)) {
      for (const auto& entry : fs::directory_iterator(cache_dir)) folders.push_back(entry.path());
    }
    return folders;
  }

  ScratchFolder scratch;
  fs::path cache_dir = scratch / "cache";
  fs::path registered = root();
  std::optional<std::uint64_t> free = std::uint64_t{1} << 40;
  std::string helper_bytes = "helper program bytes";
  ScriptedServer server;
  std::atomic<std::uint64_t> clock{1000};
  std::mutex lock;
  std::vector<std::string> posts;
  // Started in place of the helper: its process handle (an event: signalled = ended).
  std::function<HANDLE(const std::wstring& folder)> helper;
  std::function<void()> on_wait;
  std::wstring started_program, started_command, started_folder;
};

// --- Check ---

TEST_F(UpdaterTest, CheckEndsInTheStateTheManifestGives) {
  const std::string installer = "installer";
  const struct {
    std::vector<std::string> body;
    const char* state;
    const char* message;
  } cases[] = {
      {{manifest_for(installer)}, "available", "发现新版本。"},
      {{manifest_for(installer, "1.0.0")}, "current", "已是最新版本。"},
      {{manifest_for(installer, "1.0.0-rc.1")}, "current", "已是最新版本。"},
      {{R"({"ok":true})"}, "unpublished", "当前尚未发布更新。"},
      {{R"({"rovu-qx":{"version":"9.0.0","ready":false}})"}, "unpublished", "当前尚未发布更新。"},
      {{R"({"rovu-qx":{"version":"9.0.0"}})"}, "error", "更新清单缺少有效的补丁信息，请稍后重试。"},
      {{manifest_for(installer, "2.0.0", "Other.msi")}, "error", "更新清单缺少有效的补丁信息，请稍后重试。"},
      {{"{\"a\":\"\xff\"}"}, "error", "更新清单编码无效"},
      {{std::string(1048576, ' '), "x"}, "error", "更新清单超过大小限制"},
      {{std::string(1048575, ' ') + "{}"}, "error", "更新清单超过大小限制"},
      {{"  "}, "error", "更新清单不是有效 JSON"},
      {{}, "error", "更新清单大小无效"},
  };
  for (const auto& c : cases) {
    auto updater = make();
    ScriptedAnswer answer;
    for (const std::string& chunk : c.body) {
      // The scripted reads hold at most 256 KiB each.
      for (std::size_t at = 0; at < chunk.size(); at += 262144) answer.chunks.push_back(chunk.substr(at, 262144));
    }
    server.add(answer);
    posts.clear();
    run(updater, CheckForUpdate);
    EXPECT_EQ(states(), (std::vector<std::string>{"checking", c.state})) << c.message;
    EXPECT_EQ(last_post()["message"], c.message);
  }
  ASSERT_EQ(server.requests.size(), std::size(cases));
  EXPECT_EQ(server.requests[0], kHost + L"/downloads/manifest.json");
}

TEST_F(UpdaterTest, AvailableReleaseIsReportedWithWhatThePageNeeds) {
  auto updater = make();
  server.add(body({manifest_for("installer")}));
  run(updater, CheckForUpdate);
  const Json state = last_post();
  EXPECT_EQ(state["latest"], "2.0.0");
  EXPECT_EQ(state["available"], true);
  EXPECT_EQ(state["can_download"], true);
  EXPECT_EQ(state["bytes"], 9);
  // A later check starts from an empty release.
  ScriptedAnswer failure;
  failure.status = 500;
  server.add(failure);
  run(updater, CheckForUpdate);
  EXPECT_EQ(last_post()["state"], "error");
  EXPECT_EQ(last_post()["latest"], "");
}

// --- Download ---

TEST_F(UpdaterTest, DownloadKeepsOnlyAnInstallerOfTheDeclaredSizeAndDigest) {
  std::string installer(70000, '\0');
  for (std::size_t i = 0; i < installer.size(); ++i) installer[i] = static_cast<char>(i % 251);
  auto updater = downloaded(installer);
  EXPECT_EQ(last_post()["state"], "verified");
  EXPECT_EQ(last_post()["message"], "补丁已校验，正在准备安装。");
  EXPECT_EQ(last_post()["received"], installer.size());
  EXPECT_EQ(last_post()["can_install"], true);
  const auto folders = job_folders();
  ASSERT_EQ(folders.size(), 1u);
  const std::wstring name = folders[0].filename().wstring();
  EXPECT_TRUE(name.starts_with(L"job-") && name.size() == 36 &&
              name.find_first_not_of(L"0123456789abcdef", 4) == std::wstring::npos)
      << folders[0];
  EXPECT_EQ(read_bytes(folders[0] / "RovuQX-update.msi"), installer);
  EXPECT_FALSE(fs::exists(folders[0] / "setup.part"));
  EXPECT_EQ(updater->jobFolder, folders[0].wstring());

  // An .exe URL names an .exe; a second download makes a second folder; outside the registered
  // install the result is for a manual install.
  registered = scratch / "elsewhere";
  fs::create_directories(registered);
  auto second = downloaded("other", "RovuQX-2.0.0.exe");
  EXPECT_EQ(last_post()["message"], "下载与 SHA-256 校验完成；开发运行模式请从官网手动安装。");
  EXPECT_EQ(last_post()["can_install"], false);
  ASSERT_EQ(job_folders().size(), 2u);
  EXPECT_EQ(read_bytes(fs::path(second->jobFolder) / "RovuQX-update.exe"), "other");
}

TEST_F(UpdaterTest, DownloadLeavesNoPartialFileWhenTheBodyIsWrong) {
  const std::string installer = "0123456789";
  const struct {
    std::vector<std::string> chunks;
    const char* error;
  } cases[] = {
      {{"01234", "56789", "X"}, "安装包大于官方声明大小"},
      {{"0123456789X"}, "安装包大于官方声明大小"},
      {{"01234", "5678"}, "安装包大小或 SHA-256 校验失败，未执行安装"},
      {{"01234", "56780"}, "安装包大小或 SHA-256 校验失败，未执行安装"},
      {{}, "安装包大小或 SHA-256 校验失败，未执行安装"},
  };
  for (const auto& c : cases) {
    auto updater = make();
    server.add(body({manifest_for(installer)}));
    run(updater, CheckForUpdate);
    server.add(body(c.chunks));
    run(updater, DownloadUpdate);
    EXPECT_EQ(last_post()["state"], "error");
    EXPECT_EQ(last_post()["message"], c.error);
    const fs::path job = updater->jobFolder;
    EXPECT_TRUE(fs::is_directory(job));
    EXPECT_TRUE(fs::is_empty(job)) << c.error;
  }
}

TEST_F(UpdaterTest, DownloadNeedsANewerVerifiableReleaseAndRoomInAPlainCache) {
  const std::string installer = "0123456789";
  auto updater = make();
  run(updater, DownloadUpdate);
  EXPECT_EQ(last_post()["message"], "尚无可验证的新版本安装包，请到官网查看");

  server.add(body({manifest_for(installer)}));
  run(updater, CheckForUpdate);
  free = installer.size() + 104857600 - 1;
  run(updater, DownloadUpdate);
  EXPECT_EQ(last_post()["message"], "用户更新缓存磁盘空间不足");
  free = std::nullopt;
  run(updater, DownloadUpdate);
  EXPECT_EQ(last_post()["message"], "用户更新缓存磁盘空间不足");
  EXPECT_TRUE(job_folders().empty());
  free = installer.size() + 104857600;
  server.add(body({installer}));
  run(updater, DownloadUpdate);
  EXPECT_EQ(last_post()["state"], "verified");

  const auto older = make(L"2.0.0");
  server.add(body({manifest_for(installer)}));
  run(older, CheckForUpdate);
  run(older, DownloadUpdate);
  EXPECT_EQ(last_post()["message"], "尚无可验证的新版本安装包，请到官网查看");

}

TEST_F(UpdaterTest, DownloadRefusesALinkedCache) {
  auto updater = make();
  server.add(body({manifest_for("0123456789")}));
  run(updater, CheckForUpdate);
  // A cache folder that is a link is refused before anything is written in it.
  const fs::path target = scratch / "target";
  fs::create_directories(target);
  cache_dir = scratch / "linked cache";
  if (!::CreateSymbolicLinkW(cache_dir.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) ||
      ::GetFileAttributesW(cache_dir.c_str()) == INVALID_FILE_ATTRIBUTES ||
      (::GetFileAttributesW(cache_dir.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "this system shows no directory link as a reparse point";
  }
  run(updater, DownloadUpdate);
  EXPECT_EQ(last_post()["message"], "更新缓存目录不是普通目录");
  EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(UpdaterTest, DownloadProgressIsPostedAtMostEveryQuarterSecond) {
  const std::string installer(20, 'x');
  auto updater = make();
  server.add(body({manifest_for(installer)}));
  run(updater, CheckForUpdate);
  ScriptedAnswer answer = body(std::vector<std::string>(20, "x"));
  answer.before_read = [this] { clock += 100; };  // each piece arrives 100 ms after the last
  server.add(answer);
  posts.clear();
  run(updater, DownloadUpdate);
  std::vector<std::uint64_t> received;
  for (const std::string& post : posts) received.push_back(json::parse(post)["received"].get<std::uint64_t>());
  // The start, then the pieces at 300, 600, 900, ... ms (more than 250 ms after the last post),
  // then the final state.
  EXPECT_EQ(received, (std::vector<std::uint64_t>{0, 3, 6, 9, 12, 15, 18, 20}));
  EXPECT_EQ(states().front(), "downloading");
  EXPECT_EQ(states().back(), "verified");
}

// --- Handoff ---

HANDLE ended() { return ::CreateEventW(nullptr, TRUE, TRUE, nullptr); }
HANDLE running() { return ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }

// The task id of the one handoff file in `folder`, with its text.
std::pair<std::wstring, std::string> handoff_in(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::wstring name = entry.path().filename().wstring();
    if (name.starts_with(L"handoff-")) return {name.substr(8, 32), read_bytes(entry.path())};
  }
  return {};
}

TEST_F(UpdaterTest, HandoffWritesNineLinesAndWaitsForTheHelpersReadyMarker) {
  const std::string installer = "0123456789";
  auto updater = downloaded(installer);
  const fs::path job = updater->jobFolder;
  helper = [](const std::wstring& folder) {
    const auto [id, text] = handoff_in(folder);
    WriteNewFile(folder + L"\\ready-" + id, WideToUtf8(id));
    return running();
  };
  posts.clear();
  run(updater, InstallTask);
  EXPECT_EQ(states(), (std::vector<std::string>{"preparing", "installation_ready"}));
  EXPECT_TRUE(IsHandoffReady(*updater));

  const auto [id, text] = handoff_in(job);
  ASSERT_EQ(id, updater->taskId);
  HANDLE self = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, ::GetCurrentProcessId());
  const std::string expected = "ROVUQX_UPDATE_MSI_V1\n" + std::to_string(::GetCurrentProcessId()) + "\n" +
                               std::to_string(ProcessCreationTime(self)) + "\n" +
                               WideToUtf8((root() / "RovuQX.exe").wstring()) + "\n" + WideToUtf8(root().wstring()) +
                               "\n" + WideToUtf8(job.wstring()) + "\n" + sha256_of(installer) + "\n10\n" +
                               WideToUtf8(id);
  ::CloseHandle(self);
  EXPECT_EQ(text, expected);

  const std::wstring copy = (job / (L"RovuQXUpdateHelper-" + id + L".exe")).wstring();
  EXPECT_EQ(read_bytes(copy), helper_bytes);
  EXPECT_EQ(started_program, copy);
  EXPECT_EQ(started_command, L"\"" + copy + L"\" --rovuqx-update \"" + (job / (L"handoff-" + id + L".txt")).wstring() + L"\"");
  EXPECT_EQ(started_folder, job.wstring());

  // While the handoff is ready no other task starts: the release and the state stay.
  const std::wstring version = updater->release.version;
  for (const wchar_t* command : {L"check", L"check-auto", L"download", L"install"}) {
    HandleUpdateCommand(updater, command);
    if (updater->worker.joinable()) updater->worker.join();
    EXPECT_EQ(last_post()["state"], "installation_ready") << WideToUtf8(command);
  }
  EXPECT_TRUE(IsHandoffReady(*updater));
  EXPECT_EQ(updater->release.version, version);

  EXPECT_TRUE(CommitHandoff(*updater));
  EXPECT_EQ(read_bytes(job / (L"commit-" + id)), WideToUtf8(id));
  EXPECT_FALSE(CommitHandoff(*updater));
  ShutdownUpdater(updater);
  EXPECT_FALSE(fs::exists(job / (L"cancel-" + id)));
}

TEST_F(UpdaterTest, HandoffRefusesAHelperThatDoesNotAnswerWithItsTaskId) {
  const struct {
    const char* marker;  // %s: the task id
    bool helper_ends;
    const char* state;
    const char* message;
  } cases[] = {
      {"%s\n", true, "error", "更新辅助组件拒绝交接，请手动从官网安装"},
      {"0123456789abcdef0123456789abcdef", true, "error", "更新辅助组件拒绝交接，请手动从官网安装"},
      {nullptr, true, "error", "更新辅助组件拒绝交接，请手动从官网安装"},
      {nullptr, false, "error", "更新交接超时"},
  };
  for (const auto& c : cases) {
    auto updater = downloaded("0123456789");
    helper = [&](const std::wstring& folder) {
      if (c.marker != nullptr) {
        const auto [id, text] = handoff_in(folder);
        std::string content = c.marker;
        if (const auto at = content.find("%s"); at != std::string::npos) content.replace(at, 2, WideToUtf8(id));
        WriteNewFile(folder + L"\\ready-" + id, content);
      }
      return c.helper_ends ? ended() : running();
    };
    const std::uint64_t start = clock;
    run(updater, InstallTask);
    EXPECT_EQ(last_post()["state"], c.state);
    EXPECT_EQ(last_post()["message"], c.message);
    EXPECT_FALSE(IsHandoffReady(*updater));
    // The failed attempt is called off for the helper.
    EXPECT_EQ(read_bytes(fs::path(updater->jobFolder) / (L"cancel-" + updater->taskId)), WideToUtf8(updater->taskId));
    if (!c.helper_ends) {
      EXPECT_GE(clock - start, 120000u);
      EXPECT_LE(clock - start, 120100u);
    } else {
      EXPECT_LE(clock - start, 100u);
    }
  }
}

TEST_F(UpdaterTest, HandoffCancelledWhileWaitingEndsCancelledWithAMarker) {
  auto updater = downloaded("0123456789");
  helper = [](const std::wstring&) { return running(); };
  int waits = 0;
  on_wait = [&] {
    if (++waits == 3) HandleUpdateCommand(updater, L"cancel");
  };
  run(updater, InstallTask);
  EXPECT_EQ(last_post()["state"], "cancelled");
  EXPECT_EQ(last_post()["message"], "更新已取消");
  const std::wstring first = updater->taskId;
  EXPECT_TRUE(fs::exists(fs::path(updater->jobFolder) / (L"cancel-" + first)));

  // A ready handoff that is cancelled goes back to "verified"; a new attempt gets a new id.
  auto other = downloaded("0123456789");
  helper = [](const std::wstring& folder) {
    const auto [id, text] = handoff_in(folder);
    if (!id.empty()) {
      try {
        WriteNewFile(folder + L"\\ready-" + id, WideToUtf8(id));
      } catch (const RuntimeError&) {
      }
    }
    return running();
  };
  on_wait = {};
  run(other, InstallTask);
  ASSERT_TRUE(IsHandoffReady(*other));
  const std::wstring id1 = other->taskId;
  HandleUpdateCommand(other, L"cancel");
  EXPECT_FALSE(IsHandoffReady(*other));
  EXPECT_EQ(read_bytes(fs::path(other->jobFolder) / (L"cancel-" + id1)), WideToUtf8(id1));
  EXPECT_EQ(last_post()["state"], "verified");
  EXPECT_EQ(last_post()["message"], "已取消安装，可以继续编辑。");
  EXPECT_FALSE(CommitHandoff(*other));
  EXPECT_FALSE(fs::exists(fs::path(other->jobFolder) / (L"commit-" + id1)));
  helper = [&](const std::wstring& folder) {
    const std::wstring id = other->taskId;
    WriteNewFile(folder + L"\\ready-" + id, WideToUtf8(id));
    return running();
  };
  run(other, InstallTask);
  EXPECT_TRUE(IsHandoffReady(*other));
  EXPECT_NE(other->taskId, id1);
  EXPECT_TRUE(fs::exists(fs::path(other->jobFolder) / (L"RovuQXUpdateHelper-" + other->taskId + L".exe")));
  EXPECT_TRUE(fs::exists(fs::path(other->jobFolder) / (L"RovuQXUpdateHelper-" + id1 + L".exe")));

  // Exit without a commit calls the ready handoff off for the helper.
  const std::wstring id2 = other->taskId;
  const fs::path job = other->jobFolder;
  ShutdownUpdater(other);
  EXPECT_EQ(read_bytes(job / (L"cancel-" + id2)), WideToUtf8(id2));
}

TEST_F(UpdaterTest, HandoffRefusedBeforePreparingKeepsTheInstallerVerified) {
  const struct {
    std::function<void(UpdaterTest&, Updater&)> arrange;
    const char* message;
  } cases[] = {
      {[](UpdaterTest& t, Updater&) { t.registered = t.scratch / "other"; fs::create_directories(t.registered); },
       "未找到匹配的正式安装登记，不能覆盖开发目录"},
      {[](UpdaterTest& t, Updater&) { t.registered.clear(); }, "未找到匹配的正式安装登记，不能覆盖开发目录"},
      {[](UpdaterTest&, Updater& u) { u.jobFolder = (fs::path(u.installRoot) / "cache" / "job-1").wstring(); },
       "更新缓存位于安装目录内，不能安全自动安装，请从官网手动安装"},
  };
  for (const auto& c : cases) {
    registered = root();
    auto updater = downloaded("0123456789");
    fs::create_directories(root() / "cache" / "job-1");
    c.arrange(*this, *updater);
    const fs::path job = updater->jobFolder;
    posts.clear();
    run(updater, InstallTask);
    EXPECT_EQ(states(), std::vector<std::string>{"verified"});
    EXPECT_EQ(last_post()["message"], c.message);
    EXPECT_TRUE(updater->taskId.empty());
    EXPECT_TRUE(started_program.empty());
  }
  // Nothing verified: the state was never "verified", so the failure is an error.
  auto fresh = make();
  run(fresh, InstallTask);
  EXPECT_EQ(last_post()["state"], "error");
  EXPECT_EQ(last_post()["message"], "没有已校验的更新包");
}

TEST_F(UpdaterTest, HandoffFailsWhenTheCachedFilesChanged) {
  const struct {
    std::function<void(UpdaterTest&, const fs::path& job)> arrange;
    const char* message;
  } cases[] = {
      {[](UpdaterTest&, const fs::path& job) { write_bytes(job / "RovuQX-update.msi", "0123456780"); },
       "缓存安装包再次校验失败"},
      {[](UpdaterTest&, const fs::path& job) { fs::remove(job / "RovuQX-update.msi"); }, "缓存安装包再次校验失败"},
      {[](UpdaterTest&, const fs::path& job) { write_bytes(job / "RovuQX-update.msi", "01234567890"); },
       "安装包大小或文件类型校验失败"},
      {[](UpdaterTest& t, const fs::path&) { fs::remove(t.root() / "app" / "RovuQXUpdateHelper.exe"); },
       "更新辅助组件缺失"},
      {[](UpdaterTest& t, const fs::path&) { write_bytes(t.root() / "app" / "RovuQXUpdateHelper.exe", ""); },
       "更新辅助组件无效"},
      {[](UpdaterTest&, const fs::path&) {}, "无法启动独立更新交接"},
  };
  for (const auto& c : cases) {
    write_bytes(root() / "app" / "RovuQXUpdateHelper.exe", helper_bytes);
    auto updater = downloaded("0123456789");
    helper = {};
    c.arrange(*this, updater->jobFolder);
    run(updater, InstallTask);
    EXPECT_EQ(last_post()["state"], "error");
    EXPECT_EQ(last_post()["message"], c.message);
  }
}

// --- Page state and commands ---

TEST(CurrentVersion, IsTheProductVersionOfTheProgramsResource) {
  const fs::path own = OwnExePath();
  EXPECT_EQ(detail::FileProductVersion((own.parent_path() / "RovuQX.exe").wstring()), L"" ROVUQX_VERSION);
  EXPECT_EQ(CurrentVersion(), L"0.0.0");  // the test program has no version resource
}

TEST(WinHttpTransport, ReportsAServerThatCannotBeReached) {
  // Port 9 on the loopback address has no listener; TLS servers on 443 are beyond a test.
  const auto transport = OpenWinHttpTransport();
  std::string error;
  try {
    transport->Get(HttpsUrl{L"127.0.0.1", L"/downloads/manifest.json", 9});
  } catch (const RuntimeError& failure) {
    error = failure.what();
  }
  EXPECT_EQ(error, "更新服务器连接失败，请稍后重试");
}

TEST(PostPageJson, HandsTheReceiverAHeapCopy) {
  constexpr UINT kMessage = WM_APP + 7;
  MSG message{};
  ::PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);  // this thread's queue
  ASSERT_TRUE(PostPageJson(nullptr, kMessage, L"{\"a\":1}"));
  ASSERT_TRUE(::PeekMessageW(&message, nullptr, kMessage, kMessage, PM_REMOVE));
  const std::unique_ptr<std::wstring> json(reinterpret_cast<std::wstring*>(message.lParam));
  EXPECT_EQ(*json, L"{\"a\":1}");
  EXPECT_EQ(message.wParam, 0u);
  EXPECT_FALSE(PostPageJson(reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x7fff0001)), kMessage, L"x"));
  // An updater without the window's message posts nothing.
  const auto updater = CreateUpdater(nullptr, L"C:\\", L"1.0.0");
  PostUpdateState(*updater);
  EXPECT_FALSE(::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(UpdaterTest, StateJsonOfEveryState) {
  auto updater = make();
  const std::wstring website = L"https://" + kHost + L"/";
  EXPECT_EQ(UpdateStateJson(*updater),
            L"{\"type\":\"rovu-update-state\",\"state\":\"idle\",\"current\":\"1.0.0\",\"latest\":\"\","
            L"\"available\":false,\"release_notes\":\"\",\"website\":\"" + website +
                L"\",\"download_url\":\"\",\"bytes\":0,\"received\":0,\"can_download\":false,"
                L"\"can_install\":false,\"message\":\"\",\"automatic\":false}");

  server.add(body({manifest_for("0123456789")}));
  HandleUpdateCommand(updater, L"check-auto");
  updater->worker.join();
  const std::wstring url = L"https://" + kHost + L"/downloads/RovuQX-2.0.0.msi";
  const auto golden = [&](const wchar_t* state, const wchar_t* message, bool can_install) {
    return L"{\"type\":\"rovu-update-state\",\"state\":\"" + std::wstring(state) +
           L"\",\"current\":\"1.0.0\",\"latest\":\"2.0.0\",\"available\":true,"
           L"\"release_notes\":\"修复\\t与改进\\n\\u0001\",\"website\":\"" + website + L"\",\"download_url\":\"" + url +
           L"\",\"bytes\":10,\"received\":0,\"can_download\":true,\"can_install\":" +
           (can_install ? L"true" : L"false") + L",\"message\":\"" + message + L"\",\"automatic\":true}";
  };
  const struct {
    const wchar_t* state;
    const wchar_t* message;
    bool can_install;
  } cases[] = {
      {L"checking", L"正在检查官方更新…", false},
      {L"available", L"发现新版本。", false},
      {L"current", L"已是最新版本。", false},
      {L"unpublished", L"当前尚未发布更新。", false},
      {L"downloading", L"正在后台下载更新包…", false},
      {L"verified", L"补丁已校验，正在准备安装。", true},
      {L"preparing", L"正在再次校验安装包并准备安全交接…", false},
      {L"installation_ready", L"已校验，等待当前窗口安全退出后安装。", false},
      {L"error", L"更新清单编码无效", false},
      {L"cancelled", L"更新已取消", false},
  };
  EXPECT_EQ(UpdateStateJson(*updater), golden(L"available", L"发现新版本。", false));
  for (const auto& c : cases) {
    SetUpdateState(*updater, c.state, c.message);
    EXPECT_EQ(UpdateStateJson(*updater), golden(c.state, c.message, c.can_install)) << WideToUtf8(c.state);
  }
  // Outside the registered install nothing can be installed.
  registered.clear();
  SetUpdateState(*updater, L"verified", L"x");
  EXPECT_NE(UpdateStateJson(*updater).find(L"\"can_install\":false"), std::wstring::npos);
}

TEST_F(UpdaterTest, CommandsWhileACheckRunsAreDropped) {
  auto updater = make();
  std::promise<void> release_read;
  std::shared_future<void> released = release_read.get_future().share();
  ScriptedAnswer answer = body({manifest_for("0123456789")});
  std::atomic<bool> first{true};
  answer.before_read = [&] {
    if (first.exchange(false)) released.wait();
  };
  server.add(answer);
  HandleUpdateCommand(updater, L"check");
  // "checking" is posted at once, from the worker, before the first read.
  while (states().empty()) std::this_thread::yield();
  HandleUpdateCommand(updater, L"download");
  HandleUpdateCommand(updater, L"install");
  HandleUpdateCommand(updater, L"check-auto");
  HandleUpdateCommand(updater, L"unknown");
  EXPECT_EQ(states(), std::vector<std::string>{"checking"});
  EXPECT_FALSE(updater->automatic);
  release_read.set_value();
  updater->worker.join();
  EXPECT_EQ(states(), (std::vector<std::string>{"checking", "available"}));
  EXPECT_FALSE(updater->busy);

  // A cancel with nothing running posts nothing; the next task start clears it.
  posts.clear();
  HandleUpdateCommand(updater, L"cancel");
  EXPECT_TRUE(posts.empty());
  HandleUpdateCommand(updater, L"state");
  EXPECT_EQ(states(), std::vector<std::string>{"available"});
  server.add(body({"0123456789"}));
  HandleUpdateCommand(updater, L"download");
  updater->worker.join();
  EXPECT_EQ(last_post()["state"], "verified");
}

TEST_F(UpdaterTest, ExitDuringADownloadStopsItAndLeavesNoPartialFile) {
  auto updater = make();
  server.add(body({manifest_for(std::string(30, 'x'))}));
  run(updater, CheckForUpdate);
  ScriptedAnswer answer = body(std::vector<std::string>(3, std::string(10, 'x')));
  std::promise<void> reading;
  std::atomic<bool> first{true};
  answer.before_read = [&] {
    if (first.exchange(false)) reading.set_value();
    while (!updater->cancelRequested) std::this_thread::yield();
  };
  server.add(answer);
  HandleUpdateCommand(updater, L"download");
  reading.get_future().wait();
  const std::size_t posted = posts.size();
  const fs::path job = updater->jobFolder;
  ShutdownUpdater(updater);
  EXPECT_FALSE(updater->worker.joinable());
  EXPECT_EQ(posts.size(), posted);
  EXPECT_TRUE(fs::is_empty(job));  // no setup.part, no installer, no cancel marker (no attempt)
}

TEST_F(UpdaterTest, ExitDoesNotWaitLongerThanItsBoundForABlockedTransfer) {
  std::promise<void> reading;
  HANDLE unblock = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto updater = make();
  updater->environment.shutdown_wait_ms = 20;
  server.add(body({manifest_for(std::string(30, 'x'))}));
  run(updater, CheckForUpdate);
  ScriptedAnswer answer = body({"x"});
  answer.before_read = [&] {
    reading.set_value();
    ::WaitForSingleObject(unblock, INFINITE);  // a network call that ignores the cancel flag
  };
  server.add(answer);
  HandleUpdateCommand(updater, L"download");
  reading.get_future().wait();
  const std::shared_ptr<Updater> kept = updater;
  ShutdownUpdater(updater);
  EXPECT_EQ(::WaitForSingleObject(kept->workerDone, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ::SetEvent(unblock);
  // The thread left alone ends at its next cancel test and posts nothing.
  EXPECT_EQ(::WaitForSingleObject(kept->workerDone, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(last_post()["state"], "downloading");
  EXPECT_TRUE(fs::is_empty(kept->jobFolder) || !fs::exists(fs::path(kept->jobFolder) / "RovuQX-update.msi"));
  ::CloseHandle(unblock);
}

}  // namespace
}  // namespace rovuqx::shell
