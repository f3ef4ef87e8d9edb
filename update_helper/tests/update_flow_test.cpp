// The update from handoff to restart with the helper program built with test seams: the fake
// desktop program of a scratch install hands the update over in a job folder of the user's update
// cache and answers ready- with its markers, the fake installer logs its command line and ends
// with each outcome, and the product is started again; handoffs that are wrong in turn are
// refused.
#include "update_helper/apply_update.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/files.h"
#include "update_helper/tests/scratch_install.h"

namespace rovuqx::update_helper {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using rovuqx::testing::read_bytes;
using rovuqx::testing::ScratchFolder;
using rovuqx::testing::write_bytes;
using shell::HandleGuard;

// Returns 32 lower-case hex digits. The generator is static, so it is seeded once per process and
// each call continues the same sequence; 16 divides the generator's 2^64 values evenly, so the
// remainder favours no digit.
std::wstring NewId() {
  static std::mt19937_64 random(std::random_device{}() ^ ::GetCurrentProcessId());
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring id;
  for (int i = 0; i < 32; ++i) id.push_back(kDigits[random() % 16]);
  return id;
}

std::string Utf8(const std::wstring& text) { return shell::WideToUtf8(text); }
std::wstring Wide(const std::string& text) { return Utf8ToWide(text); }

std::string Sha256Of(std::string_view bytes) {
  shell::Sha256State state = shell::Sha256Begin();
  shell::Sha256Update(state, std::as_bytes(std::span(bytes.data(), bytes.size())));
  return shell::Sha256HexDigest(state);
}

// The logs of one kind (installer-, restart-, box-) in the log folder.
std::vector<std::string> Logs(const fs::path& log, const std::wstring& prefix) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(log)) {
    const std::wstring name = entry.path().filename().wstring();
    // The fake desktop program writes a log as <name>.part and then renames it, so names ending in
    // .part are skipped: they may still be half written. Directory order is unspecified, so
    // callers use found[0] only after checking that there is a single log.
    if (name.starts_with(prefix) && !name.ends_with(L".part")) found.push_back(read_bytes(entry.path()));
  }
  return found;
}

// One install attempt: a job folder of its own in the update cache, with the helper copy.
struct Job {
  // The task id. It ties together the names of the helper copy, the handoff file and the ready-,
  // commit- and cancel- markers, which the fake desktop program builds from the same id.
  std::wstring id = NewId();
  fs::path folder;
  fs::path helper() const { return folder / (L"RovuQXUpdateHelper-" + id + L".exe"); }
  fs::path handoff() const { return folder / (L"handoff-" + id + L".txt"); }
  bool has(const std::wstring& name) const { return fs::exists(folder / name); }
};

// Gives each test a scratch install, a log folder and the registration of that install. Processes
// started by a test inherit its environment variables, and so do those the fake desktop program
// starts, which is how the log folder and the fake msiexec reach the helper and the installer.
class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeInstall(install());
    fs::create_directories(log());
    // Writes InstallLocation under the current user's uninstall key for the app id. TearDown
    // deletes that whole key again.
    RegisterInstall(shell::kAppId, install().wstring());
    ::SetEnvironmentVariableW(L"ROVUQX_FAKE_LOG", log().c_str());
    ::SetEnvironmentVariableW(L"ROVUQX_FAKE_MSIEXEC", (TestBinaries() / L"fake_installer.exe").c_str());
  }
  void TearDown() override {
    UnregisterInstall(shell::kAppId);
    // These folders mostly lie in the user's update cache and not under scratch_, so the removal
    // of the scratch folder would not reach them.
    for (const fs::path& folder : jobs_) {
      rovuqx::files::remove_tree(folder);
    }
  }

  // The space in the name makes the quoting of paths matter in each command line that the tests
  // compare.
  fs::path install() const { return scratch_ / L"inst dir"; }
  fs::path log() const { return scratch_ / L"log"; }

  Job NewJob(const fs::path& cache = shell::UpdateCacheDir()) {
    Job job;
    // The folder's id is drawn separately from job.id, so the folder name and the task id differ.
    // The `cache` argument lets a test place a job outside the update cache.
    job.folder = cache / (L"job-" + NewId());
    fs::create_directories(job.folder);
    // Recorded before the copy, which throws on failure, so that TearDown still removes the
    // folder.
    jobs_.push_back(job.folder);
    fs::copy_file(TestBinaries() / L"helper_under_test.exe", job.helper());
    return job;
  }

  // The installer of `job` (the fake installer as the EXE, a few bytes as the package): its
  // SHA-256 and size.
  std::pair<std::string, std::size_t> PutInstaller(const Job& job, bool msi) {
    const fs::path path = job.folder / (msi ? L"RovuQX-update.msi" : L"RovuQX-update.exe");
    if (msi) {
      // The package is never opened as one: the fake installer stands in for msiexec and only logs
      // the path it is given. The bytes matter just for the digest and the size.
      write_bytes(path, "a Windows Installer package");
    } else {
      fs::copy_file(TestBinaries() / L"fake_installer.exe", path);
    }
    // Digest and size are taken from the file as it lies in the job folder, so the handoff
    // describes exactly what the helper will read.
    const std::string bytes = read_bytes(path);
    return {Sha256Of(bytes), bytes.size()};
  }

  // Tests with several cases count logs per case, so leftovers of the case before would be counted
  // again.
  void ClearLogs() {
    for (const auto& entry : fs::directory_iterator(log())) fs::remove(entry.path());
  }

  // The fake desktop program hands `job` over and ends by `after`; the helper's exit code.
  DWORD HandOver(const Job& job, bool msi, const std::wstring& after) {
    // With the program name these make the nine arguments that the fake desktop program requires;
    // with another count it ends with 2.
    const auto [sha, size] = PutInstaller(job, msi);
    HandleGuard desktop =
        Launch(install() / L"RovuQX.exe", L" handoff " + shell::QuoteArg(job.folder.wstring()) +
                                              (msi ? L" msi " : L" exe ") + Wide(sha) + L" " + std::to_wstring(size) +
                                              L" " + job.id + L" " + after + L" " +
                                              std::to_wstring(::GetCurrentProcessId()));
    // The fake waits up to 20 s for ready- and, in cancel mode, up to 10 s more for the helper to
    // end, which gives the 30 s here.
    EXPECT_EQ(ExitCodeWithin(desktop.get(), 30000), 0u);
    // The helper is a child of the fake desktop program, not of the test. The fake duplicates the
    // helper's process handle into this process and logs its numeric value, so the number read
    // here is a handle that this process owns and must close.
    const std::string value = read_bytes(log() / (L"helper-" + job.id + L".txt"));
    // No handle was logged, for example because the helper could not be started. STILL_ACTIVE
    // (259) matches none of the exit codes the tests expect.
    if (value.empty()) return STILL_ACTIVE;
    HandleGuard helper(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(value))));
    return ExitCodeWithin(helper.get(), 30000);
  }

  ScratchFolder scratch_;
  // Every folder added here is deleted with its contents in TearDown.
  std::vector<fs::path> jobs_;
};

// Runs one complete update per installer exit code. 0 restarts the product. 1602 (cancelled by the
// user), 3010 and 1641 (Windows restart needed or begun) end the helper with 0 but without
// restarting the product. 1603 is a failure: exit code 1, a message box and failure.txt.
TEST_F(UpdateFlow, InstallsACommittedUpdateAndActsOnTheInstallersExitCode) {
  const std::wstring cache_note = L"。已下载的文件保留在用户更新缓存中。";
  const struct {
    const char* name;
    bool msi;
    // Passed through the environment, which a process receives when it starts, so it has to be set
    // before HandOver launches anything.
    const wchar_t* installer_exit;
    DWORD code;
    std::size_t restarts;
    // The text expected both in failure.txt and in the message box; empty when neither may appear.
    std::wstring failure;
  } cases[] = {
      {"EXE installed", false, L"0", 0, 1, L""},
      {"package installed", true, L"0", 0, 1, L""},
      {"EXE cancelled by its user", false, L"1602", 0, 0, L""},
      {"package needing a restart of Windows", true, L"3010", 0, 0, L""},
      {"EXE starting a restart of Windows", false, L"1641", 0, 0, L""},
      {"EXE failed", false, L"1603", 1, 0, L"安装程序返回错误 1603" + cache_note},
      {"package failed", true, L"1603", 1, 0, L"安装程序返回错误 1603" + cache_note},
  };
  for (const auto& c : cases) {
    ClearLogs();
    ::SetEnvironmentVariableW(L"ROVUQX_FAKE_INSTALLER_EXIT", c.installer_exit);
    // A new job per case, because the markers and failure.txt of a finished job stay in its folder
    // and would mix with the next case.
    const Job job = NewJob();
    EXPECT_EQ(HandOver(job, c.msi, L"commit"), c.code) << c.name;
    EXPECT_TRUE(job.has(L"ready-" + job.id) && job.has(L"commit-" + job.id)) << c.name;

    const std::vector<std::string> installs = Logs(log(), L"installer-");
    // Fatal for the test, since installs[0] is read below; the installer must have run exactly
    // once.
    ASSERT_EQ(installs.size(), 1u) << c.name;
    const std::wstring root = install().wstring();
    // The two kinds quote the root differently: msiexec gets a property with quotes around its
    // value only, INSTALLDIR="...", while the EXE gets the whole /DIR=... argument through
    // QuoteArg.
    const std::wstring expected =
        c.msi ? shell::QuoteArg((TestBinaries() / L"fake_installer.exe").wstring()) + L" /i " +
                    shell::QuoteArg((job.folder / L"RovuQX-update.msi").wstring()) + L" /norestart INSTALLDIR=\"" +
                    root + L"\""
              : shell::QuoteArg((job.folder / L"RovuQX-update.exe").wstring()) +
                    L" /SP- /SILENT /SUPPRESSMSGBOXES /NORESTART /NOCLOSEAPPLICATIONS /NORESTARTAPPLICATIONS "
                    L"/ROVUQXHELPERRESTART " + shell::QuoteArg(L"/DIR=" + root);
    // The log's second line is the installer's current folder, which has to be the job folder.
    EXPECT_EQ(installs[0], Utf8(expected + L"\n" + job.folder.wstring())) << c.name;

    // The restarted program may still be writing its log when the helper has ended.
    std::vector<std::string> restarts;
    // Reads the logs before each of up to 100 waits of 50 ms, so 5 s at most. With 0 restarts
    // expected the condition is false after the first read and nothing is waited for.
    for (int i = 0; i < 100 && (restarts = Logs(log(), L"restart-")).size() < c.restarts; ++i) ::Sleep(50);
    ASSERT_EQ(restarts.size(), c.restarts) << c.name;
    if (c.restarts == 1) {
      // The product is started with its quoted path alone, without arguments, and with the install
      // root as its current folder.
      EXPECT_EQ(restarts[0], Utf8(shell::QuoteArg((install() / L"RovuQX.exe").wstring()) + L"\n" + root)) << c.name;
    }
    EXPECT_EQ(read_bytes(job.folder / L"failure.txt"), Utf8(c.failure)) << c.name;
    const std::vector<std::string> boxes = Logs(log(), L"box-");
    ASSERT_EQ(boxes.size(), c.failure.empty() ? 0u : 1u) << c.name;
    if (!c.failure.empty()) {
      EXPECT_EQ(boxes[0], Utf8(std::wstring(kFailureCaption) + L"\n" + c.failure)) << c.name;
    }
  }
}

// The helper accepts the handoff each time, but the desktop program then ends without a commit
// (none), writes commit- and then cancel- (both), or only cancel- (cancel). A cancel outweighs a
// commit, and none of the three counts as an error: exit code 0, no box, no report.
TEST_F(UpdateFlow, InstallsNothingWithoutACommitThatStands) {
  ::SetEnvironmentVariableW(L"ROVUQX_FAKE_INSTALLER_EXIT", L"0");
  // "cancel" has to stay last: ClearLogs empties the log folder at the start of each round, and
  // cancel-seen.txt, checked after the loop, is written in that mode only.
  for (const wchar_t* after : {L"none", L"both", L"cancel"}) {
    ClearLogs();
    const Job job = NewJob();
    EXPECT_EQ(HandOver(job, false, after), 0u) << Utf8(after);
    EXPECT_TRUE(job.has(L"ready-" + job.id)) << Utf8(after);
    EXPECT_TRUE(Logs(log(), L"installer-").empty()) << Utf8(after);
    EXPECT_TRUE(Logs(log(), L"box-").empty()) << Utf8(after);
    EXPECT_FALSE(job.has(L"failure.txt")) << Utf8(after);
  }
  // The cancel was seen while the desktop program still ran.
  EXPECT_TRUE(fs::exists(log() / L"cancel-seen.txt"));
}

// A user who keeps another window open stops the update without an error: the helper ends with 0
// although the commit was written, and neither installs nor reports anything.
TEST_F(UpdateFlow, InstallsNothingWhenAnotherWindowIsKeptOpen) {
  ::SetEnvironmentVariableW(L"ROVUQX_FAKE_INSTALLER_EXIT", L"0");
  // This second process takes the close request, then answers the state query with 2, the user's
  // refusal. It also ignores WM_CLOSE, so the test has to terminate it at the end to release the
  // program file in the scratch install.
  HandleGuard second = Launch(install() / L"RovuQX.exe", L" window refuse");
  const Job job = NewJob();
  EXPECT_EQ(HandOver(job, true, L"commit"), 0u);
  EXPECT_TRUE(Logs(log(), L"installer-").empty());
  EXPECT_TRUE(Logs(log(), L"box-").empty());
  EXPECT_FALSE(job.has(L"failure.txt"));
  ::TerminateProcess(second.get(), 0);
  ::WaitForSingleObject(second.get(), 5000);
}

// Handoffs written by the test for a desktop program that only waits.
class HandoffChecks : public UpdateFlow {
 protected:
  void SetUp() override {
    UpdateFlow::SetUp();
    // In hidden mode the fake shows no window and sleeps for 60 s, so its process id and creation
    // time stay valid while the helper checks them.
    desktop_ = Launch(install() / L"RovuQX.exe", L" window hidden");
    ASSERT_TRUE(desktop_.valid());
    job_ = NewJob();
    const auto [sha, size] = PutInstaller(job_, false);
    // Same order as the text the fake desktop program writes. Tests replace lines by index: 0
    // format, 1 process id, 2 creation time, 3 program, 4 install root, 5 job folder, 6 SHA-256, 7
    // size, 8 task id.
    lines_ = {L"ROVUQX_UPDATE_V1",
              std::to_wstring(::GetProcessId(desktop_.get())),
              std::to_wstring(shell::ProcessCreationTime(desktop_.get())),
              (install() / L"RovuQX.exe").wstring(),
              install().wstring(),
              job_.folder.wstring(),
              Wide(sha),
              std::to_wstring(size),
              job_.id};
  }
  void TearDown() override {
    ::TerminateProcess(desktop_.get(), 0);
    ::WaitForSingleObject(desktop_.get(), 5000);
    // Runs after the waiting program has ended, because Windows does not delete the file of a
    // running program and the scratch folder is removed afterwards.
    UpdateFlow::TearDown();
  }

  static void Write(const fs::path& handoff, const std::vector<std::wstring>& lines) {
    std::wstring text;
    // Line feeds go between the lines only; the file ends right after the task id.
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? L"\n" : L"") + lines[i];
    write_bytes(handoff, Utf8(text));
  }

  // `helper` run on `handoff`; once it has accepted, the test cancels, so it ends with 0.
  DWORD Run(const fs::path& helper, const fs::path& handoff) {
    HandleGuard process = Launch(helper, L" --rovuqx-update " + shell::QuoteArg(handoff.wstring()));
    const fs::path ready = handoff.parent_path() / (L"ready-" + job_.id);
    // Each round waits up to 50 ms for the helper to end, so the loop lasts about 10 s at most. A
    // refused handoff leaves it as soon as the helper has ended.
    for (int i = 0; i < 200 && ExitCodeWithin(process.get(), 50) == STILL_ACTIVE; ++i) {
      if (fs::exists(ready) && !fs::exists(handoff.parent_path() / (L"cancel-" + job_.id))) {
        accepted_ = true;
        // The marker holds the task id, as the markers of the fake desktop program do. The check
        // above keeps it from being written twice.
        write_bytes(handoff.parent_path() / (L"cancel-" + job_.id), Utf8(job_.id));
      }
    }
    return ExitCodeWithin(process.get(), 10000);
  }

  HandleGuard desktop_;
  Job job_;
  std::vector<std::wstring> lines_;
  // Set by Run and never reset, so a test can expect it to be false only before its first accepted
  // handoff.
  bool accepted_ = false;
};

// Each handoff that does not fit the running program, the registered install, the job folder or
// the helper copy must end with exit code 2, without a box, a failure report or a ready- marker.
TEST_F(HandoffChecks, RefusesEachWrongIdentity) {
  const Job outside = NewJob(scratch_.path());
  fs::copy_file(job_.folder / L"RovuQX-update.exe", outside.folder / L"RovuQX-update.exe");
  const fs::path badly_named = fs::path(shell::UpdateCacheDir()) / L"job-X";
  fs::create_directories(badly_named);
  // Made without NewJob, so it has to be added by hand for TearDown to remove it.
  jobs_.push_back(badly_named);
  fs::copy_file(job_.helper(), badly_named / job_.helper().filename());
  fs::copy_file(job_.folder / L"RovuQX-update.exe", badly_named / L"RovuQX-update.exe");
  // Differs from the task id in letter case only. File names on Windows usually match regardless
  // of case, so this case expects the helper to compare the handoff's name exactly.
  std::wstring upper_id = job_.id;
  for (wchar_t& c : upper_id) c = static_cast<wchar_t>(std::towupper(c));
  // The right bytes in the right folder, but with the id of another task in the name.
  const fs::path other_helper = job_.folder / (L"RovuQXUpdateHelper-" + NewId() + L".exe");
  fs::copy_file(job_.helper(), other_helper);

  // A copy of the valid lines with one replaced. For example, with(2, ...) below moves the
  // creation time by one: Windows reuses process ids, so an id alone does not identify the desktop
  // program.
  const auto with = [this](std::size_t line, std::wstring value) {
    std::vector<std::wstring> lines = lines_;
    lines[line] = std::move(value);
    return lines;
  };
  const struct {
    const char* name;
    std::vector<std::wstring> lines;
    fs::path helper;
    fs::path handoff;
  } cases[] = {
      {"another program", with(3, (TestBinaries() / L"fake_desktop.exe").wstring()), job_.helper(), job_.handoff()},
      {"another install root", with(4, scratch_.path().wstring()), job_.helper(), job_.handoff()},
      {"another job folder", with(5, outside.folder.wstring()), job_.helper(), job_.handoff()},
      {"another creation time", with(2, std::to_wstring(std::stoull(lines_[2]) + 1)), job_.helper(), job_.handoff()},
      {"another process", with(1, std::to_wstring(::GetCurrentProcessId())), job_.helper(), job_.handoff()},
      {"another task id", with(8, NewId()), job_.helper(), job_.handoff()},
      {"an upper-case name", lines_, job_.helper(), job_.folder / (L"handoff-" + upper_id + L".txt")},
      {"a helper outside the job folder", lines_, TestBinaries() / L"helper_under_test.exe", job_.handoff()},
      {"a helper of another task", lines_, other_helper, job_.handoff()},
      {"a job folder outside the cache", with(5, outside.folder.wstring()), outside.helper(),
       outside.folder / job_.handoff().filename()},
      {"a job folder named otherwise", with(5, badly_named.wstring()), badly_named / job_.helper().filename(),
       badly_named / job_.handoff().filename()},
  };
  for (const auto& c : cases) {
    Write(c.handoff, c.lines);
    EXPECT_EQ(Run(c.helper, c.handoff), 2u) << c.name;
    EXPECT_FALSE(accepted_) << c.name;
    // The next case must start without this file. After the upper-case case, a write to the
    // lower-case name could otherwise reopen the existing file under its old spelling.
    fs::remove(c.handoff);
  }
  // Here the handoff is right and the registration is wrong. It is put back below, since the
  // accepted run at the end needs it.
  RegisterInstall(shell::kAppId, scratch_.path().wstring());
  Write(job_.handoff(), lines_);
  EXPECT_EQ(Run(job_.helper(), job_.handoff()), 2u) << "an install root other than the registered one";
  RegisterInstall(shell::kAppId, install().wstring());
  EXPECT_TRUE(Logs(log(), L"box-").empty());
  EXPECT_FALSE(job_.has(L"failure.txt"));
  // Checked before the accepted run, which writes this very marker.
  EXPECT_FALSE(job_.has(L"ready-" + job_.id));

  // The handoff that is right in every line is taken.
  EXPECT_EQ(Run(job_.helper(), job_.handoff()), 0u);
  EXPECT_TRUE(accepted_);
}

// These handoffs name the right program and job but hold bad data. Unlike a wrong identity, this
// is reported: exit code 1, a box and failure.txt.
TEST_F(HandoffChecks, ReportsErrorsAndNeverOverwritesAReport) {
  const std::wstring cache_note = L"。已下载的文件保留在用户更新缓存中。";
  std::vector<std::wstring> signed_pid = lines_;
  // Common number parsers such as wcstoul take a leading plus sign; the helper's must not.
  signed_pid[1] = L"+" + signed_pid[1];
  std::vector<std::wstring> other_digest = lines_;
  // Has the length and the characters of a digest, so the case gets past the format and fails in
  // the comparison with the installer's bytes.
  other_digest[6] = std::wstring(64, L'0');
  const struct {
    const char* name;
    std::vector<std::wstring> lines;
    std::wstring box;
  } cases[] = {
      {"a signed number", signed_pid, L"数字字段无效" + cache_note},
      {"another digest", other_digest, L"安装包再次校验失败，未执行安装" + cache_note},
  };
  // Both cases share one job folder, and their order matters: the first creates failure.txt, and
  // the second must show its own box yet leave that file as it is.
  for (const auto& c : cases) {
    ClearLogs();
    Write(job_.handoff(), c.lines);
    EXPECT_EQ(Run(job_.helper(), job_.handoff()), 1u) << c.name;
    const std::vector<std::string> boxes = Logs(log(), L"box-");
    ASSERT_EQ(boxes.size(), 1u) << c.name;
    EXPECT_EQ(boxes[0], Utf8(std::wstring(kFailureCaption) + L"\n" + c.box)) << c.name;
    // The first report stays.
    EXPECT_EQ(read_bytes(job_.folder / L"failure.txt"), Utf8(cases[0].box)) << c.name;
    EXPECT_FALSE(job_.has(L"ready-" + job_.id)) << c.name;
  }
}

// Once ready- exists the installer has been hashed. From then on nobody may change or swap it, or
// the digest would no longer describe what gets installed.
TEST_F(HandoffChecks, HoldsTheInstallerUnchangeableOnceHashed) {
  Write(job_.handoff(), lines_);
  HandleGuard helper = Launch(job_.helper(), L" --rovuqx-update " + shell::QuoteArg(job_.handoff().wstring()));
  for (int i = 0; i < 200 && !job_.has(L"ready-" + job_.id); ++i) ::Sleep(50);
  ASSERT_TRUE(job_.has(L"ready-" + job_.id));
  const fs::path installer = job_.folder / L"RovuQX-update.exe";
  // Shares everything itself, so a failure to open comes from the helper's handle, which does not
  // share writing.
  HandleGuard writer(::CreateFileW(installer.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(writer.valid());
  // Deleting and renaming both need delete access, which is refused while another handle on the
  // file does not share it.
  EXPECT_FALSE(::DeleteFileW(installer.c_str()));
  EXPECT_FALSE(::MoveFileW(installer.c_str(), (job_.folder / L"moved.exe").c_str()));
  // A cancel ends the helper with 0 without an installation; the waiting desktop program would
  // otherwise keep it running.
  write_bytes(job_.folder / (L"cancel-" + job_.id), Utf8(job_.id));
  EXPECT_EQ(ExitCodeWithin(helper.get(), 10000), 0u);
}

}  // namespace
}  // namespace rovuqx::update_helper
