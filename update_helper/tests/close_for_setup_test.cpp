// Closing a scratch install for setup: windows of the fake desktop program that accept, refuse,
// stay silent or only take WM_CLOSE, the install's helper programs ended while a program of the
// same name elsewhere runs on, and the checks of the app id and the registered folder.
#include "update_helper/close_for_setup.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/errors.h"
#include "update_helper/tests/scratch_install.h"

namespace rovuqx::update_helper {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using rovuqx::testing::ScratchFolder;
using rovuqx::testing::write_bytes;
using shell::HandleGuard;

// Passes IsAppId but differs from the plain product id, so its uninstall key is a separate one.
const std::wstring kTestAppId = L"RovuQX.CPU.Offline.QA.closing-test";

// Each test gets its own scratch install, registered under the test id before the body runs and
// unregistered afterwards, so CloseForSetup gets past its checks unless a test breaks one on
// purpose.
class CloseForSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeInstall(install());
    RegisterInstall(kTestAppId, install().wstring());
  }
  void TearDown() override { UnregisterInstall(kTestAppId); }

  // The blank in the name makes every launch and path comparison cope with one.
  fs::path install() const { return scratch_ / L"inst dir"; }

  // Boxes answered from `answers` in turn, and a clock that moves `step` ms on each reading: 4 s
  // brings the 15 s and 30 s deadlines after a few polls; 0 never (a closing window takes its
  // real time).
  HelperEnvironment Environment(std::vector<int> answers, std::uint64_t step = 0) {
    answers_ = std::move(answers);
    boxes_.clear();
    HelperEnvironment environment;
    // With a step of 4000 from 0, the first reading is 4000 and the deadline 19000; the polls read
    // 8000, 12000, 16000 and 20000, so the fourth brings the box. The lambdas hold `this`, so the
    // environment must not outlive the fixture.
    environment.tick = [this, step] { return now_ += step; };
    environment.message_box = [this](const std::wstring& text, const std::wstring& caption, UINT type) {
      boxes_.push_back(caption + L"|" + text);
      EXPECT_EQ(type & MB_TYPEMASK, static_cast<UINT>(MB_RETRYCANCEL));
      // Once the scripted answers run out, Cancel ends the loop; an unexpected box then shows up
      // as a wrong count instead of endless retries.
      const int answer = boxes_.size() <= answers_.size() ? answers_[boxes_.size() - 1] : IDCANCEL;
      return answer;
    };
    return environment;
  }

  ScratchFolder scratch_;
  std::uint64_t now_ = 0;
  std::vector<int> answers_;
  std::vector<std::wstring> boxes_;
};

TEST_F(CloseForSetupTest, AsksEachWindowAndKeepsOneItsUserKeepsOpen) {
  // The two "silent" rows differ in their answers: Cancel ends at the first box, while Retry must
  // lead to a second one before Cancel counts.
  const struct {
    const char* mode;
    std::vector<int> answers;
    int code;
    std::size_t boxes;
    bool ended;
  } cases[] = {
      {"accept", {}, 0, 0, true},
      {"wmclose", {}, 0, 0, true},
      {"refuse", {}, 1223, 0, false},
      {"silent", {IDCANCEL}, 1223, 1, false},
      {"silent", {IDRETRY, IDCANCEL}, 1223, 2, false},
  };
  for (const auto& c : cases) {
    const std::wstring mode(c.mode, c.mode + std::strlen(c.mode));
    HandleGuard desktop = Launch(install() / L"RovuQX.exe", L" window " + mode);
    ASSERT_TRUE(desktop.valid()) << c.mode;
    // Only rows that expect a box get a moving clock. With a step of 0 the deadline is never
    // reached, so a slow machine cannot bring up a box in the other rows.
    EXPECT_EQ(CloseForSetup(install().wstring(), kTestAppId, Environment(c.answers, c.boxes > 0 ? 4000 : 0)), c.code)
        << c.mode;
    EXPECT_EQ(boxes_.size(), c.boxes) << c.mode;
    for (const std::wstring& box : boxes_) {
      EXPECT_TRUE(box.starts_with(L"等待启翔关闭|启翔窗口仍在等待。请在文稿窗口中保存修改，再继续安装。")) << c.mode;
      EXPECT_NE(box.find(L"后台任务"), std::wstring::npos) << c.mode;
    }
    // A window that accepted may need a moment to finish, but one that was kept open must be
    // running right now, so no wait is needed.
    EXPECT_EQ(ExitCodeWithin(desktop.get(), c.ended ? 5000 : 0) != STILL_ACTIVE, c.ended) << c.mode;
    ::TerminateProcess(desktop.get(), 0);
    ::WaitForSingleObject(desktop.get(), 5000);
  }
}

TEST_F(CloseForSetupTest, EndsTheInstallsHelperProgramsAndLeavesNamesakesElsewhere) {
  fs::create_directories(install() / L"runtime");
  fs::create_directories(scratch_ / L"elsewhere");
  // The same program is copied under the worker's name to both places, so only the path tells the
  // two processes apart.
  fs::copy_file(TestBinaries() / L"fake_desktop.exe", install() / L"runtime" / L"rovuqx-worker.exe");
  fs::copy_file(TestBinaries() / L"fake_desktop.exe", scratch_ / L"elsewhere" / L"rovuqx-worker.exe");
  HandleGuard own = Launch(install() / L"runtime" / L"rovuqx-worker.exe", L" window hidden");
  HandleGuard namesake = Launch(scratch_ / L"elsewhere" / L"rovuqx-worker.exe", L" window hidden");
  ASSERT_TRUE(own.valid() && namesake.valid());
  // Shows that the table knows the copied worker; otherwise the namesake's survival below would
  // prove little.
  EXPECT_EQ(HelperProgramTable(install().wstring()).count(L"rovuqx-worker.exe"), 1u);

  EXPECT_EQ(CloseForSetup(install().wstring(), kTestAppId, Environment({})), 0);
  // CloseForSetup waits for the ended process, so its exit code can be read without a further
  // wait.
  EXPECT_EQ(ExitCodeWithin(own.get(), 0), 1223u);
  EXPECT_EQ(ExitCodeWithin(namesake.get(), 0), STILL_ACTIVE);
  ::TerminateProcess(namesake.get(), 0);
  ::WaitForSingleObject(namesake.get(), 5000);
}

TEST_F(CloseForSetupTest, FailsWhenTheProgramShowsNoWindow) {
  HandleGuard desktop = Launch(install() / L"RovuQX.exe", L" window hidden");
  ASSERT_TRUE(desktop.valid());
  HelperEnvironment environment = Environment({});
  // The search makes 100 tries, so 5 ms each keeps the test short; it runs twice here.
  environment.window_search_wait_ms = 5;
  try {
    CloseProductProcesses(install().wstring(), environment);
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "无法访问启翔文稿窗口，安装已暂停。");
  }
  // The same failure seen through the mode's entry: the exception becomes exit code 2.
  EXPECT_EQ(CloseForSetup(install().wstring(), kTestAppId, environment), 2);
  // A desktop program that cannot be asked is left running, not terminated.
  EXPECT_EQ(ExitCodeWithin(desktop.get(), 0), STILL_ACTIVE);
  ::TerminateProcess(desktop.get(), 0);
  ::WaitForSingleObject(desktop.get(), 5000);
}

TEST_F(CloseForSetupTest, ClosesOnlyTheRegisteredInstall) {
  MakeInstall(scratch_ / L"other");
  std::wstring other_form = install().wstring();
  // Upper case and forward slashes still name the same folder, so the call must succeed; nothing
  // runs there, which gives 0 at once.
  for (wchar_t& c : other_form) c = c == L'\\' ? L'/' : static_cast<wchar_t>(std::towupper(c));
  EXPECT_EQ(CloseForSetup(other_form, kTestAppId, Environment({})), 0);
  EXPECT_EQ(CloseForSetup(install().wstring(), L"RovuQX.CPU.Offline.qa.closing-test", Environment({})), 2);
  // The id is well formed, but no location is registered for it.
  EXPECT_EQ(CloseForSetup(install().wstring(), L"RovuQX.CPU.Offline.QA.unregistered", Environment({})), 2);
  // This folder has a complete layout of its own; it is refused because the id is registered for
  // another one.
  EXPECT_EQ(CloseForSetup((scratch_ / L"other").wstring(), kTestAppId, Environment({})), 2);
  fs::remove(install() / L"resources" / L"ui.pak");
  EXPECT_EQ(CloseForSetup(install().wstring(), kTestAppId, Environment({})), 2);
  // A folder in the marker's place exists by name but is not a plain file.
  fs::create_directories(install() / L"resources" / L"ui.pak");
  EXPECT_EQ(CloseForSetup(install().wstring(), kTestAppId, Environment({})), 2);
}

}  // namespace
}  // namespace rovuqx::update_helper
