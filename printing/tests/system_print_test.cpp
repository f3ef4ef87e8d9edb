// The Windows print dialog's session under wine, against the fake print system (registered as the
// print manager, the option details, the storage file and the PDF document classes, and copied to
// the system folder as Windows.Data.Pdf.dll), with the tests' own PDF library for the preview.
#include "printing/system_print.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "printing/tests/pump_messages.h"
#include "printing/tests/stub_pdf.h"
#include "printing/winrt_print_api.h"
#include "shell_update_support/testing/scratch.h"

namespace rovuqx::printing {
namespace {

namespace fs = std::filesystem;
using rovuqx::testing::ScratchFolder;
using rovuqx::testing::write_bytes;
using testing::StubEvents;
using testing::StubLibrary;
using testing::StubPage;
using testing::StubPdf;
using testing::PumpUntil;

// Register makes one registry key for each of these names and points them all at the same DLL, so
// activating a class by name reaches the fake. A further class that the session activates needs an
// entry here as well.
const wchar_t* const kClasses[] = {L"Windows.Graphics.Printing.PrintManager",
                                   L"Windows.Graphics.Printing.StandardPrintTaskOptions",
                                   L"Windows.Graphics.Printing.OptionDetails.PrintTaskOptionDetails",
                                   L"Windows.Storage.StorageFile", L"Windows.Data.Pdf.PdfDocument"};
// The classes are registered under HKEY_LOCAL_MACHINE, so the test process needs write access
// there.
const wchar_t kClassRoot[] = L"Software\\Microsoft\\WindowsRuntime\\ActivatableClassId\\";

// Register and SetUpTestSuite both take the path from here. The DLL that class activation loads is
// therefore the very module whose exports the tests call, and both see the same fake state.
fs::path InstalledFake() {
  wchar_t system[MAX_PATH] = {};
  ::GetSystemDirectoryW(system, MAX_PATH);
  return fs::path(system) / L"Windows.Data.Pdf.dll";
}

// Writes or deletes the keys of the classes. It returns void because ASSERT_EQ can leave a
// function only that way; a failed assertion ends Register but not its caller.
void Register(bool on) {
  for (const wchar_t* name : kClasses) {
    const std::wstring key = std::wstring(kClassRoot) + name;
    if (!on) {
      ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
      continue;
    }
    HKEY handle = nullptr;
    // Opens the key if it exists already, so registering again, after an earlier run or an earlier
    // case, just rewrites the values.
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle, nullptr), ERROR_SUCCESS);
    // The size given for this string below includes the terminating null and is in bytes, as
    // REG_SZ data requires.
    const std::wstring path = InstalledFake().wstring();
    const DWORD type = 0;
    ::RegSetValueExW(handle, L"DllPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                     static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
    ::RegSetValueExW(handle, L"ActivationType", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof(type));
    ::RegCloseKey(handle);
  }
}

// The fake's controls.
struct Fake {
  // Set once in SetUpTestSuite. The wrappers below look their export up in it at the time of the
  // call, so none of them may run before that.
  HMODULE module = nullptr;
  template <class F>
  F* Get(const char* name) const {
    // Nothing compares F with the exported function, so the types in each wrapper must match the
    // fake's own declaration exactly. The step through void* avoids a cast between unrelated
    // function pointer types.
    return reinterpret_cast<F*>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
  }
  void Configure(const wchar_t* key, const wchar_t* value) const { Get<void(const wchar_t*, const wchar_t*)>("FakePrintConfigure")(key, value); }
  HRESULT ShowDialog() const { return Get<HRESULT()>("FakePrintShowDialog")(); }
  HRESULT Paginate() const { return Get<HRESULT()>("FakePrintPaginate")(); }
  // The size is that of the preview the dialog asks for. The default serves cases that look at the
  // returned code or the page drawn and not at the raster.
  HRESULT MakePage(UINT32 page, float w = 400, float h = 500) const { return Get<HRESULT(UINT32, float, float)>("FakePrintMakePage")(page, w, h); }
  HRESULT MakeDocument() const { return Get<HRESULT()>("FakePrintMakeDocument")(); }
  // The cases pass 0 for a dialog that was closed, which ends the session with status 1, and -1
  // for one that could not be shown, which ends it with status 2.
  void CompleteDialog(int result) const { Get<void(int)>("FakePrintCompleteDialog")(result); }
  HRESULT CompleteTask(int completion) const { return Get<HRESULT(int)>("FakePrintCompleteTask")(completion); }
  HRESULT ChangeOption(const wchar_t* id, const wchar_t* value) const {
    return Get<HRESULT(const wchar_t*, const wchar_t*)>("FakePrintChangeOption")(id, value);
  }
  // Takes first and last job pages in turn, so {1, 1, 2, 2} is two ranges of one page and {1, 3}
  // is one range of three. The count passed is that of ranges, hence the division by two.
  void SetRanges(std::vector<int> pairs) const { Get<void(const int*, int)>("FakePrintSetRanges")(pairs.data(), static_cast<int>(pairs.size() / 2)); }
  int Handlers() const { return Get<int()>("FakePrintHandlers")(); }
  int Orientation(int* duplex) const { return Get<int(int*)>("FakePrintOrientation")(duplex); }
  // Asks for the length with a null buffer first, then reads into a buffer with one more character
  // for the terminating null, which the last resize cuts off again. Comparisons with whole logs
  // depend on that cut.
  std::wstring Log() const {
    auto log = Get<int(wchar_t*, int)>("FakePrintLog");
    std::wstring text(static_cast<std::size_t>(log(nullptr, 0)) + 1, L'\0');
    log(text.data(), static_cast<int>(text.size()));
    text.resize(text.size() - 1);
    return text;
  }
  // Counts the log lines that begin with the given text, not those equal to it: "draw 1" would
  // also count "draw 10 ...". Callers end the text with a space or a line break where that
  // matters.
  int Count(const std::wstring& line) const {
    // The line break in front lets the first line of the log match like the later ones.
    const std::wstring log = L"\n" + Log();
    int n = 0;
    for (std::size_t at = log.find(L"\n" + line); at != std::wstring::npos; at = log.find(L"\n" + line, at + 1)) ++n;
    return n;
  }
  bool Has(const std::wstring& line) const { return Count(line) > 0; }
  void SetWindowDpi(UINT dpi) const { Get<void(UINT)>("FakePrintSetWindowDpi")(dpi); }
  // Makes the opening of the file with this name wait until ReleaseOpening, which lets a case
  // decide the order in which two reading threads finish.
  void HoldOpening(const wchar_t* name) const { Get<void(const wchar_t*)>("FakePrintHoldOpening")(name); }
  void ReleaseOpening() const { Get<void()>("FakePrintReleaseOpening")(); }
  void Reset() const { Get<void()>("FakePrintReset")(); }
  void ClearLog() const { Get<void()>("FakePrintClearLog")(); }
  int LiveObjects() const { return Get<int()>("FakePrintLiveObjects")(); }
  int LiveSources() const { return Get<int()>("FakePrintLiveSources")(); }
};

// Runs a session against the fake dialog. The DLL and its registration serve the whole suite,
// while SetUp gives each case a COM apartment, an owner window and fresh counts of live objects. A
// case usually calls Open, then StartAndWait with a PDF from Pdf, then plays the dialog through
// fake_ and checks its log and Results. TearDown lets go in the opposite order and checks for
// leaks.
class SystemPrintTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const fs::path built = testing::TestBinaries() / L"fake_print" / L"fake_print_system.dll";
    // The copy comes before the load below, because Windows does not let the file of a loaded DLL
    // be overwritten.
    fs::copy_file(built, InstalledFake(), fs::copy_options::overwrite_existing);
    Register(true);
    fake_.module = ::LoadLibraryW(InstalledFake().c_str());
    ASSERT_NE(fake_.module, nullptr);
    // Replaces the creation of the Direct2D print control, so that a job's pages go to the fake,
    // where the cases can read them from the log.
    SetPrintControlFactory(fake_.Get<HRESULT(ID2D1Device*, IWICImagingFactory*, IPrintDocumentPackageTarget*,
                                             const D2D1_PRINT_CONTROL_PROPERTIES&, ID2D1PrintControl**)>("FakePrintCreatePrintControl"));
  }

  void SetUp() override {
    // A single-threaded apartment, so calls from other apartments may need this thread's message
    // loop. That is why the cases wait with PumpUntil instead of blocking.
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    fake_.Reset();
    // What an earlier case failed to free is that case's failure, not this one's.
    sourcesBefore_ = fake_.LiveSources();
    objectsBefore_ = fake_.LiveObjects();
    // Created without WS_VISIBLE, so nothing appears; the session just needs a window handle as
    // the owner of the dialog.
    window_ = ::CreateWindowExW(0, L"STATIC", L"文稿", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, nullptr, nullptr, nullptr, nullptr);
  }
  void TearDown() override {
    // The session goes first, then whatever the fake still keeps of it. The counts below can fall
    // back only when both have let go. It also has to happen before the fixture's members are
    // destroyed, since the callback in Open uses them through this.
    session_.reset();
    fake_.Reset();
    // Once the caller and the dialog let go, every source the dialog was given and every object of
    // the dialog is freed (a reading thread may hold the session a moment longer).
    EXPECT_TRUE(PumpUntil([&] { return fake_.LiveSources() <= sourcesBefore_ && fake_.LiveObjects() <= objectsBefore_; }))
        << fake_.LiveSources() - sourcesBefore_ << " sources and " << fake_.LiveObjects() - objectsBefore_
        << " objects of the dialog not freed";
    ::DestroyWindow(window_);
    ::CoUninitialize();
  }

  // Writes a PDF of default stub pages, 200 x 100 points each, into the scratch folder. The page
  // count is what the cases later look for in the log, so PDFs used in one case get different
  // counts where they must be told apart.
  std::wstring Pdf(const char* name, int pages) {
    const fs::path path = scratch_ / name;
    write_bytes(path, StubPdf(std::vector<StubPage>(static_cast<std::size_t>(pages))));
    return path.wstring();
  }

  void Open(int initialPage = 1) {
    // The callback may run on a thread other than the test's, as when a result waits for a source
    // call to return. It therefore stores the result under the lock and notes the thread it ran
    // on.
    session_ = StartSystemPrint(window_, L"文稿", StubLibrary(), initialPage, [this](SystemPrintResult result) {
      std::lock_guard lock(mutex_);
      results_.push_back(std::move(result));
      resultThread_ = ::GetCurrentThreadId();
    });
    ASSERT_TRUE(session_);
    // Showing the dialog makes the fake ask for the print task, so after Open it holds the
    // session's source and can paginate.
    ASSERT_EQ(fake_.ShowDialog(), S_OK);
  }
  // Returns a copy, so a case can examine the results without holding the lock that the callback
  // needs.
  std::vector<SystemPrintResult> Results() {
    std::lock_guard lock(mutex_);
    return results_;
  }
  // Starts a PDF and waits until the preview was told of it.
  void StartAndWait(const std::wstring& path, bool complete) {
    // Counts from the log as it stands, so that invalidations of an earlier start are not taken
    // for this one. After a complete start it waits for two more, otherwise for one; going on
    // after the first could let the second fall into a log that the case has just cleared.
    const int before = fake_.Count(L"invalidate");
    session_->Start(path, complete);
    ASSERT_TRUE(PumpUntil([&] { return fake_.Count(L"invalidate") >= before + (complete ? 2 : 1); })) << fake_.Log();
  }

  // Static because the module is loaded once for the suite; SetUp and TearDown reset the fake's
  // state between cases.
  static Fake fake_;
  HWND window_ = nullptr;
  int sourcesBefore_ = 0;
  int objectsBefore_ = 0;
  ScratchFolder scratch_;
  std::shared_ptr<SystemPrintPreview> session_;
  // Guards results_ and resultThread_ where the callback writes them and where Results copies
  // them.
  std::mutex mutex_;
  // A list rather than a single value, so that a result delivered twice shows up as a size of 2.
  std::vector<SystemPrintResult> results_;
  DWORD resultThread_ = 0;
};
Fake SystemPrintTest::fake_;

TEST_F(SystemPrintTest, WithoutTheRegisteredPrintSystemThereIsNoSession) {
  Register(false);
  bool called = false;
  EXPECT_FALSE(StartSystemPrint(window_, L"文稿", StubLibrary(), 1, [&](SystemPrintResult) { called = true; }));
  // Must run whatever the check above finds, because the cases that follow need the classes. The
  // check is an EXPECT for that reason: an ASSERT would return before this line.
  Register(true);
  EXPECT_FALSE(called);
}

TEST_F(SystemPrintTest, TheDialogGetsTheTaskTitleAndOptions) {
  Open();
  EXPECT_TRUE(fake_.Has(L"title 文稿"));
  EXPECT_TRUE(fake_.Has(L"allow-all 1") && fake_.Has(L"allow-current 1") && fake_.Has(L"allow-custom 1"));
  // The line break at the end makes the match cover the whole list: in the starting mode neither
  // the pages per sheet nor the booklet options are shown.
  EXPECT_TRUE(fake_.Has(L"displayed Duplex,CustomPageRanges,RovuPrintMode,RovuPrintScale\n")) << fake_.Log();
}

TEST_F(SystemPrintTest, PaginateFollowsTheDocumentFromNoneToComplete) {
  Open();
  // With no document yet, the preview is still told of one intermediate job page, which the first
  // log check below looks for.
  EXPECT_EQ(fake_.Paginate(), S_OK);
  EXPECT_EQ(fake_.MakePage(1), S_OK);  // nothing to draw yet
  // The first pages alone give an intermediate count of 2. The complete PDF that follows replaces
  // it with a final count of 3.
  StartAndWait(Pdf("first.pdf", 2), false);
  EXPECT_EQ(fake_.Paginate(), S_OK);
  StartAndWait(Pdf("whole.pdf", 3), true);
  EXPECT_EQ(fake_.Paginate(), S_OK);
  const std::wstring log = fake_.Log();
  EXPECT_NE(log.find(L"job-pages intermediate 1\n"), std::wstring::npos) << log;
  EXPECT_NE(log.find(L"job-pages intermediate 2\n"), std::wstring::npos) << log;
  EXPECT_NE(log.find(L"job-pages final 3\n"), std::wstring::npos) << log;
  // The one MakePage call came before there was a document. It succeeded without drawing, so the
  // log must have no draw line.
  EXPECT_FALSE(fake_.Has(L"draw"));
  EXPECT_TRUE(Results().empty());
}

TEST_F(SystemPrintTest, TheWindowDpiScalesThePreviewRasterBetweenOneAndThreeTimes) {
  // A preview of half the page: 408 x 528 at scale 1.
  for (const auto& [dpi, drawn] : {std::pair{72u, L"408x528 48.0"}, {144u, L"612x792 72.0"}, {480u, L"1224x1584 144.0"}}) {
    fake_.Reset();
    fake_.SetWindowDpi(dpi);
    Open();
    StartAndWait(Pdf("first.pdf", 2), false);
    ASSERT_EQ(fake_.Paginate(), S_OK);
    ASSERT_EQ(fake_.MakePage(1, 408, 528), S_OK);
    EXPECT_TRUE(fake_.Has(std::wstring(L"draw 1 ") + drawn + L"\n")) << dpi << "\n" << fake_.Log();
    session_.reset();
  }
}

// Two first-pages starts overlap, and the earlier one is held in its opening until the later one
// is on show. The page counts differ, 2 against 4, so the count reported tells which document is
// in use.
TEST_F(SystemPrintTest, AFirstPagesStartThatFinishesLastNeverReplacesTheLaterOne) {
  Open();
  const std::wstring slow = Pdf("slow.pdf", 2), later = Pdf("later.pdf", 4);
  fake_.HoldOpening(L"slow.pdf");
  session_->Start(slow, false);
  // The second start must wait until the first thread is really held. Otherwise the first might
  // not have reached the opening yet and the intended order would not be certain.
  ASSERT_TRUE(PumpUntil([&] { return fake_.Has(L"opening held slow.pdf"); })) << fake_.Log();
  StartAndWait(later, false);
  ASSERT_EQ(fake_.Paginate(), S_OK);
  ASSERT_TRUE(fake_.Has(L"job-pages intermediate 4\n")) << fake_.Log();
  // Read just to clear the stub's events, so that a document closed earlier cannot end the wait
  // below too soon.
  StubEvents(StubLibrary());
  fake_.ReleaseOpening();
  // The slower thread has ended once one of the two documents is closed again.
  std::string events;
  ASSERT_TRUE(PumpUntil([&] {
    // Reading clears the events, so the pieces are joined; text found by an earlier poll would be
    // lost otherwise.
    events += StubEvents(StubLibrary());
    return events.find("close-document") != std::string::npos;
  }));
  fake_.ClearLog();
  EXPECT_EQ(fake_.Paginate(), S_OK);
  // Compares the whole log, so a pagination that also reported the 2 pages of slow.pdf would fail.
  EXPECT_EQ(fake_.Log(), L"job-pages intermediate 4\n");
  // Page 4 exists only in later.pdf, so success here shows that the page source too still uses it.
  EXPECT_EQ(fake_.MakePage(4), S_OK);
  EXPECT_TRUE(Results().empty());
}

TEST_F(SystemPrintTest, TheApplicationPageIsTheInitialPageAtLeastOneAndAtMostTheLast) {
  // In a document of 3 pages, 0 is raised to 1, 2 stays as it is and 99 is lowered to 3.
  for (const auto& [initial, shown] : {std::pair{0, 1}, {2, 2}, {99, 3}}) {
    fake_.Reset();
    Open(initial);
    StartAndWait(Pdf("whole.pdf", 3), true);
    ASSERT_EQ(fake_.Paginate(), S_OK);
    // The largest UINT32 names no job page; it asks for the page that the application chooses,
    // which here follows the initial page.
    EXPECT_EQ(fake_.MakePage(0xFFFFFFFFu), S_OK);
    EXPECT_TRUE(fake_.Has(L"draw " + std::to_wstring(shown) + L" ")) << initial << "\n" << fake_.Log();
    session_.reset();
  }
}

TEST_F(SystemPrintTest, MakePageRefusesPagesOutsideTheJobAndBadSizes) {
  Open();
  StartAndWait(Pdf("whole.pdf", 3), true);
  ASSERT_EQ(fake_.Paginate(), S_OK);
  // Job pages run from 1 to 3 here, so both neighbours of that range are refused.
  EXPECT_EQ(fake_.MakePage(0), E_BOUNDS);
  EXPECT_EQ(fake_.MakePage(4), E_BOUNDS);
  EXPECT_EQ(fake_.MakePage(1, std::numeric_limits<float>::infinity(), 10), E_INVALIDARG);
  // The raster follows the preview size up to 4096 pixels on the longer side.
  EXPECT_EQ(fake_.MakePage(2, 816, 1056), S_OK);
  EXPECT_TRUE(fake_.Has(L"draw 2 816x1056 96.0")) << fake_.Log();
  EXPECT_EQ(fake_.MakePage(3, 8160, 10560), S_OK);
  // The longer side, 10560, is cut to 4096 and the other follows in proportion: 8160 * 4096 /
  // 10560 is about 3165.
  EXPECT_TRUE(fake_.Has(L"draw 3 3165x4096")) << fake_.Log();
}

// The first result wins: Fail after Cancel neither delivers a second result nor replaces the
// status or adds its message. The preview target, however, is told to cancel by both calls.
TEST_F(SystemPrintTest, CancelThenFailDeliversCancelledOnceAndCancelsBothTimes) {
  Open();
  session_->Cancel();
  session_->Fail(L"未能生成打印页面，请检查文稿图片与字体后重试。");
  const std::vector<SystemPrintResult> results = Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, 1);
  EXPECT_EQ(results[0].message, L"");
  EXPECT_EQ(fake_.Count(L"cancel preview"), 2);
  // A result ends the source's calls and the preview's redraws.
  EXPECT_EQ(fake_.Paginate(), E_ABORT);
}

TEST_F(SystemPrintTest, StartsAfterACompleteStartOrAResultStartNothing) {
  Open();
  StartAndWait(Pdf("whole.pdf", 3), true);
  session_->Start((scratch_ / L"missing.pdf").wstring(), true);  // would fail the session if read
  session_->Cancel();
  session_->Start((scratch_ / L"missing.pdf").wstring(), true);
  session_->Start((scratch_ / L"missing.pdf").wstring(), false);
  // The reading thread of the complete start may not have ended yet: it delivers the result then.
  ASSERT_TRUE(PumpUntil([&] { return !Results().empty(); }));
  ASSERT_EQ(Results().size(), 1u);
  // Status 1 is the one from Cancel. Had one of the starts with missing.pdf read the file as a
  // complete document, a failure with status 2 could have come instead.
  EXPECT_EQ(Results()[0].status, 1);
}

TEST_F(SystemPrintTest, TaskCompletionGivesTheResult) {
  struct Case {
    int completion;
    int status;
    std::wstring message;
  };
  // Completion 3 gives status 0 and completion 2 gives status 2 with a message. Both 0 and 1 end
  // with status 1 and no message, as a cancelled print does.
  for (const Case& c : {Case{3, 0, L""}, Case{2, 2, L"Windows 未能完成打印。"}, Case{0, 1, L""}, Case{1, 1, L""}}) {
    fake_.Reset();
    // The results outlive a round of this loop, so they are emptied to keep the size check at one
    // per completion.
    results_.clear();
    Open();
    EXPECT_EQ(fake_.CompleteTask(c.completion), S_OK);
    fake_.CompleteDialog(0);  // the dialog closing afterwards changes nothing
    ASSERT_EQ(Results().size(), 1u) << c.completion;
    EXPECT_EQ(Results()[0].status, c.status);
    EXPECT_EQ(Results()[0].message, c.message);
    session_.reset();
  }
}

TEST_F(SystemPrintTest, TheDialogClosedOrFailingEndsTheSession) {
  Open();
  fake_.CompleteDialog(0);
  ASSERT_EQ(Results().size(), 1u);
  EXPECT_EQ(Results()[0].status, 1);
  // The second half needs a clean start: without this the result of the closed dialog would be
  // counted with that of the failing one.
  results_.clear();
  session_.reset();
  fake_.Reset();
  Open();
  fake_.CompleteDialog(-1);
  ASSERT_EQ(Results().size(), 1u);
  EXPECT_EQ(Results()[0].status, 2);
  EXPECT_EQ(Results()[0].message, L"Windows 无法显示打印窗口。");
  EXPECT_TRUE(fake_.Has(L"cancel preview"));
}

// Dropping the last reference to the session counts as leaving, not as cancelling: the handler at
// the print manager goes away and the callback stays silent.
TEST_F(SystemPrintTest, ACallerThatLetsGoHearsNothingAndTheSourceAborts) {
  Open();
  EXPECT_EQ(fake_.Handlers(), 1);
  session_.reset();
  EXPECT_EQ(fake_.Handlers(), 0);
  // The fake still holds the source after the session is gone, so both preview calls must answer
  // with E_ABORT instead of working on released state.
  EXPECT_EQ(fake_.Paginate(), E_ABORT);
  EXPECT_EQ(fake_.MakePage(1), E_ABORT);
  fake_.CompleteDialog(0);
  // A completion that arrives this late is accepted with S_OK, but there is nobody left to give
  // the result to.
  EXPECT_EQ(fake_.CompleteTask(3), S_OK);
  EXPECT_TRUE(Results().empty());
}

TEST_F(SystemPrintTest, AResultDuringASourceCallIsDeliveredOnThatCallsThread) {
  Open();
  // Both variables are written on the dialog thread and read here after join, which makes the
  // writes visible.
  HRESULT made = S_OK;
  DWORD callThread = 0;
  // Plays a dialog that prints from its own thread in a multithreaded apartment. No PDF was
  // started, so MakeDocument stays inside the source until the result ends its wait.
  std::thread dialog([&] {
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    callThread = ::GetCurrentThreadId();
    made = fake_.MakeDocument();  // waits for the complete document
    ::CoUninitialize();
  });
  // The call runs once it keeps its target; then the result waits for it to return.
  ASSERT_TRUE(PumpUntil([&] { return fake_.Has(L"held print"); }));
  session_->Cancel();
  // Checked before join: the print target is cancelled within Cancel itself, and just the delivery
  // of the result is left to the other thread.
  EXPECT_TRUE(fake_.Has(L"cancel print"));
  dialog.join();
  EXPECT_EQ(made, E_ABORT);
  ASSERT_EQ(Results().size(), 1u);
  EXPECT_EQ(Results()[0].status, 1);
  // The result was handed over by the call as it returned, not by the thread that called Cancel.
  EXPECT_EQ(resultThread_, callThread);
}

TEST_F(SystemPrintTest, AnUnreadableFirstPagesPdfWaitsForTheCompleteOneWhichPrints) {
  Open();
  // The file does not exist, but for the first pages that is no failure; the session stays open
  // for the complete PDF.
  session_->Start((scratch_ / L"missing.pdf").wstring(), false);
  StartAndWait(Pdf("whole.pdf", 3), true);
  EXPECT_EQ(fake_.MakeDocument(), S_OK);
  // One page is added for each of the 3 PDF pages, at the full sheet size of 816 x 1056.
  EXPECT_EQ(fake_.Count(L"add-page 816x1056"), 3) << fake_.Log();
  EXPECT_TRUE(fake_.Has(L"close-control"));
  // Making the document does not end the session; a result comes with the completion of the task
  // or the closing of the dialog.
  EXPECT_TRUE(Results().empty());
}

TEST_F(SystemPrintTest, ACompletePdfThatWindowsCountsOtherwiseFailsTheSession) {
  Open();
  // Makes the fake's Windows PDF reader count one page more than the 3 that the PDF library finds.
  // It has to be set before Start, whose reading compares the two.
  fake_.Configure(L"pdf-load", L"extra-page");
  session_->Start(Pdf("whole.pdf", 3), true);
  ASSERT_TRUE(PumpUntil([&] { return !Results().empty(); }));
  EXPECT_EQ(Results()[0].status, 2);
  EXPECT_EQ(Results()[0].message, L"Windows 无法读取完整的打印文档。");
  EXPECT_TRUE(fake_.Has(L"cancel preview"));
}

TEST_F(SystemPrintTest, LayoutOptionsChangeTheJobPageCountAndTheOptionsShown) {
  Open();
  StartAndWait(Pdf("whole.pdf", 5), true);
  // Paginates anew and reads the number behind the final count; -1 means that no final count was
  // reported. Clearing the log first keeps an older count from being found.
  const auto count = [&] {
    fake_.ClearLog();
    EXPECT_EQ(fake_.Paginate(), S_OK);
    const std::wstring log = fake_.Log();
    const std::size_t at = log.find(L"job-pages final ");
    // 16 is the length of "job-pages final ", so the number starts right there and stoi stops at
    // the line break.
    return at == std::wstring::npos ? -1 : std::stoi(log.substr(at + 16));
  };
  EXPECT_EQ(count(), 5);
  EXPECT_EQ(fake_.ChangeOption(L"RovuPrintMode", L"multiple"), S_OK);
  EXPECT_EQ(fake_.ChangeOption(L"RovuPagesPerSheet", L"4"), S_OK);
  // Five pages at four per sheet take two sheets.
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(fake_.ChangeOption(L"RovuPrintMode", L"booklet"), S_OK);
  // Five pages are padded to 8 slots, which is two sheets with two sides each. Printing just the
  // fronts halves that to 2 further down.
  EXPECT_EQ(count(), 4);
  // Booklet mode, 200 ms later: landscape, short-edge duplex.
  ASSERT_TRUE(PumpUntil([&] {
    int duplex = 0;
    return fake_.Orientation(&duplex) == 5 && duplex == 4;
  }));
  EXPECT_EQ(fake_.ChangeOption(L"RovuBookletSides", L"front"), S_OK);
  EXPECT_EQ(count(), 2);
  // A standard option neither changes the layout nor redraws.
  fake_.ClearLog();
  // The id is not one of the session's own layout options, so the change is accepted without
  // telling the preview to redraw.
  EXPECT_EQ(fake_.ChangeOption(L"MediaSize", L"A4"), S_OK);
  EXPECT_FALSE(fake_.Has(L"invalidate"));
}

TEST_F(SystemPrintTest, BookletsTurnTheSheetAndLeavingRestoresItButAPrinterWithoutDuplexKeepsIt) {
  // Waits until orientation and duplex have both reached the given values. The session changes
  // them some time after the option change, so reading them at once would give the old ones.
  const auto settles = [&](int orientation, int duplex) {
    return PumpUntil([&] {
      int d = 0;
      return fake_.Orientation(&d) == orientation && d == duplex;
    });
  };
  Open();
  EXPECT_EQ(fake_.ChangeOption(L"RovuPrintMode", L"booklet"), S_OK);
  ASSERT_TRUE(settles(5, 4));
  EXPECT_EQ(fake_.ChangeOption(L"RovuBookletSides", L"front"), S_OK);
  // A job of fronts leaves the backs empty, so duplex moves from 4 to 3 while the sheet stays
  // landscape.
  ASSERT_TRUE(settles(5, 3));
  EXPECT_EQ(fake_.ChangeOption(L"RovuPrintMode", L"single"), S_OK);
  ASSERT_TRUE(settles(3, 5));  // portrait and long-edge duplex, as before
  session_.reset();

  fake_.Reset();
  fake_.Configure(L"duplex", L"none");
  Open();
  EXPECT_EQ(fake_.ChangeOption(L"RovuPrintMode", L"booklet"), S_OK);
  // The sheet still turns to landscape, but duplex keeps the value 1 that this printer reports,
  // and the log shows no attempt to set it.
  ASSERT_TRUE(settles(5, 1));
  EXPECT_FALSE(fake_.Has(L"duplex"));
}

TEST_F(SystemPrintTest, TheJobDrawsTheSheetsPagesInRangeOrderWithTheirPlacement) {
  Open();
  StartAndWait(Pdf("whole.pdf", 3), true);
  EXPECT_EQ(fake_.ChangeOption(L"RovuPrintMode", L"multiple"), S_OK);  // 2 per sheet: 2 job pages
  // Clears what the option change logged, since the whole log is compared below.
  fake_.ClearLog();
  // 200 x 100 pt pages (266.7 x 133.3) in cells of 408 x 1056: scale 1.53, centred vertically.
  fake_.SetRanges({1, 1, 2, 2});
  // 408 / 266.7 is 1.53, which makes a page 204 high and leaves (1056 - 204) / 2 = 426 above it.
  // The second cell begins at x = 408. The third page has the second sheet to itself, so that
  // sheet draws one cell.
  EXPECT_EQ(fake_.MakeDocument(), S_OK);
  // Each job page is one command list of its sheet's pages, each clipped to its cell.
  EXPECT_EQ(fake_.Log(), L"held print\n"
                         L"render 0 1.530 0.000 0.000 1.530 0.0 426.0\n"
                         L"render 1 1.530 0.000 0.000 1.530 408.0 426.0\n"
                         L"add-page 816x1056\n"
                         L"fill 0 267x133 1.530 0.000 0.000 1.530 0.0 426.0 clip 0.0 0.0 408.0 1056.0\n"
                         L"fill 1 267x133 1.530 0.000 0.000 1.530 408.0 426.0 clip 408.0 0.0 816.0 1056.0\n"
                         L"render 2 1.530 0.000 0.000 1.530 0.0 426.0\n"
                         L"add-page 816x1056\n"
                         L"fill 2 267x133 1.530 0.000 0.000 1.530 0.0 426.0 clip 0.0 0.0 408.0 1056.0\n"
                         L"close-control\n");
  fake_.ClearLog();
  fake_.SetRanges({1, 3});
  // Two per sheet makes two job pages, so a range up to 3 is out of bounds. It is refused before a
  // page is rendered, and the print target is cancelled.
  EXPECT_EQ(fake_.MakeDocument(), E_BOUNDS);
  EXPECT_FALSE(fake_.Has(L"render"));
  EXPECT_TRUE(fake_.Has(L"cancel print"));
}

// The declared interface ids, against the values the published headers and type signatures give.
TEST(SystemPrintInterfaces, IdsAreThePublishedOnes) {
  namespace rt = rovuqx::printing::rt;
  // A wrong id still compiles and fails only when an interface is asked for at run time, so the
  // declared values are compared with text here. The text must be in braces and capitals, because
  // that is how StringFromGUID2 writes an id and the comparison is exact.
  const std::pair<const wchar_t*, GUID> ids[] = {
      {L"{C5435A42-8D43-4E7B-A68A-EF311E392087}", rt::kIidPrintManagerInterop},
      {L"{FF2A9694-8C99-44FD-AE4A-19D9AA9A0F0A}", rt::kIidPrintManager},
      {L"{8A8CB877-70C5-54CE-8B42-D790E2914859}", rt::kIidPrintTaskRequestedHandler},
      {L"{D0AFF924-A31B-454C-A7B6-5D0CC522FC16}", rt::kIidPrintTaskRequestedEventArgs},
      {L"{6FF61E2E-2722-4240-A67C-F364849A17F3}", rt::kIidPrintTaskRequest},
      {L"{6C109FA8-5CB6-4B3A-8663-F39CB02DC9B4}", rt::kIidPrintTaskSourceRequestedHandler},
      {L"{F9F067BE-F456-41F0-9C98-5CE73E851410}", rt::kIidPrintTaskSourceRequestedArgs},
      {L"{61D80247-6CF6-4FAD-84E2-A5E82E2D4CEB}", rt::kIidPrintTask},
      {L"{B0B02549-B9AD-5226-898A-7B563B46640C}", rt::kIidPrintTaskCompletedHandler},
      {L"{5BCD34AF-24E9-4C10-8D07-14C346BA3FCE}", rt::kIidPrintTaskCompletedEventArgs},
      {L"{1BDBB474-4ED1-41EB-BE3C-72D18ED67337}", rt::kIidPrintTaskOptionsCore},
      {L"{C1B71832-9E93-4E55-814B-3326A59EFCE1}", rt::kIidPrintTaskOptionsCoreProperties},
      {L"{62E69E23-9A1E-4336-B74F-3CC7F4CFF709}", rt::kIidPrintTaskOptionsCoreUIConfiguration},
      {L"{EB9B1606-9A36-4B59-8617-B217849262E1}", rt::kIidPrintTaskOptions2},
      {L"{CE6DB728-1357-46B2-A923-79F995F448FC}", rt::kIidPrintPageRangeOptions},
      {L"{F8A06C54-6E7C-51C5-57FD-0660C2D71513}", rt::kIidPrintPageRange},
      {L"{1D314A18-2A16-542F-A986-1B7841B878AA}", rt::kIidVectorPageRange},
      {L"{B4483D26-0DD0-4CD4-BAFF-930FC7D6A574}", rt::kIidStandardPrintTaskOptionsStatic},
      {L"{BBF68E86-3858-41B3-A799-55DD9888D475}", rt::kIidStandardPrintTaskOptionsStatic3},
      {L"{135DA193-0961-4B6E-8766-F13B7FBCCD58}", rt::kIidPrintTaskOptionDetailsStatic},
      {L"{F5720AF1-A89E-42A6-81AF-F8E010B38A68}", rt::kIidPrintTaskOptionDetails},
      {L"{390686CF-D682-495F-ADFE-D7333F5C1808}", rt::kIidPrintOptionDetails},
      {L"{A5FAFD88-58F2-4EBD-B90F-51E4F2944C5D}", rt::kIidPrintCustomItemListOptionDetails},
      {L"{65197D05-A5EE-4307-9407-9ACAD147679C}", rt::kIidPrintTaskOptionChangedEventArgs},
      {L"{DEDC0C30-F1EB-47DF-AAE6-ED5427511F01}", rt::kIidPrintDocumentSource},
      {L"{A96BB1DB-172E-4667-82B5-AD97A252318F}", rt::kIidPrintDocumentPageSource},
      {L"{0B31CC62-D7EC-4747-9D6E-F2537D870F2B}", rt::kIidPrintPreviewPageCollection},
      {L"{1A6DD0AD-1E2A-4E99-A5BA-91F17818290E}", rt::kIidPrintPreviewDxgiPackageTarget},
      {L"{CDB5EFB3-5788-509D-9BE1-71CCB8A3362A}", rt::kIidAsyncBool},
      {L"{C1D3D1A2-AE17-5A5F-B5A2-BDCC8844889A}", rt::kIidAsyncBoolHandler},
      {L"{98B9ACC1-4B56-532E-AC73-03D5291CCA90}", rt::kIidVectorString},
      {L"{5984C710-DAF2-43C8-8BB4-A4D3EACFD03F}", rt::kIidStorageFileStatics},
      {L"{FA3F6186-4214-428C-A64C-14C9AC7315EA}", rt::kIidStorageFile},
      {L"{5E52F8CE-ACED-5A42-95B4-F674DD84885E}", rt::kIidAsyncStorageFile},
      {L"{E521C894-2C26-5946-9E61-2B5E188D01ED}", rt::kIidAsyncStorageFileHandler},
      {L"{AC7EBEDD-80FA-4089-846E-81B77FF5A86C}", rt::kIidPdfDocument},
      {L"{433A0B5F-C007-4788-90F2-08143D922599}", rt::kIidPdfDocumentStatics},
      {L"{9DB4B0C8-5320-4CFC-AD76-493FDAD0E594}", rt::kIidPdfPage},
      {L"{7D9DCD91-D277-4947-8527-07A0DAEDA94A}", rt::kIidPdfRendererNative},
      {L"{4BD682DD-7554-40E9-9A9B-82654EDE7E62}", rt::kIidPropertyValue},
      {L"{00000038-0000-0000-C000-000000000046}", rt::kIidWeakReferenceSource},
      {L"{30D5A829-7FA4-4026-83BB-D75BAE4EA99E}", rt::kIidClosable},
      {L"{00000037-0000-0000-C000-000000000046}", rt::kIidWeakReference},
      // Parameterised: from the type signatures, e.g. IAsyncOperation<PdfDocument> is
      // pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};rc(Windows.Data.Pdf.PdfDocument;{ac7ebedd-...})).
      {L"{D6B166EC-099A-5EE2-AD2E-F4C88614AABB}", rt::kIidAsyncPdfDocument},
      {L"{8D4950B3-629D-5D7D-84CC-04C0DCF7942B}", rt::kIidAsyncPdfDocumentHandler},
      {L"{FD416DFB-2A07-52EB-AAE3-DFCE14116C05}", rt::kIidReferenceString},
      {L"{BBA7602A-D9B1-5356-9338-FC565FFD732F}", rt::kIidReferenceOrientation},
      {L"{56B6465A-4FB3-53E1-9264-9434EA24B8A4}", rt::kIidReferenceDuplex},
      {L"{79E5168F-702A-5030-BD44-EF23D8887AED}", rt::kIidOptionMapView},
      {L"{1B1F456B-8821-592E-B4A7-9B4C3712518E}", rt::kIidOptionChangedHandler},
  };
  for (const auto& [published, declared] : ids) {
    // An id takes 38 characters with its braces and hyphens, plus the terminating null, so 40 are
    // enough.
    wchar_t text[40] = {};
    ::StringFromGUID2(declared, text, 40);
    EXPECT_STREQ(text, published);
  }
}

// The vtable slot of a virtual member function: the compiler (Itanium C++ ABI, as mingw-w64's GCC
// uses) stores a virtual member pointer as the slot's byte offset plus one.
template <class Member>
int Slot(Member member) {
  // In this ABI a pointer to a member function is two words, the function part and an adjustment
  // of this. With a compiler that lays it out differently the build stops here, or the check below
  // reports it.
  static_assert(sizeof(Member) == 2 * sizeof(std::uintptr_t));
  std::uintptr_t raw[2] = {};
  // Copies the bytes because a member pointer cannot be cast to an integer.
  std::memcpy(raw, &member, sizeof(raw));
  // Slot 6 with 8-byte pointers is stored as 6 * 8 + 1 = 49, which leaves 1 when divided by 8. The
  // address of a function that is not virtual would normally be aligned and leave 0.
  EXPECT_EQ(raw[0] % sizeof(void*), 1u) << "not a virtual member";
  return static_cast<int>((raw[0] - 1) / sizeof(void*));
}

// An interface's published methods in vtable order, from its first own slot (3 after IUnknown,
// 6 after IInspectable), named as the ABI headers name them.
struct Published {
  const char* name;
  int first;
  std::vector<std::string> methods;
};
// One method as the code declares it, with the slot the compiler gave it; ROVUQX_DECLARED fills
// both from the same identifier.
struct Declared {
  std::string method;
  int slot;
};

// Every declared method sits in the slot the published definition gives it (the placeholders
// between them then fill exactly the slots they stand for).
void ExpectSlots(const Published& published, const std::vector<Declared>& declared) {
  for (const Declared& d : declared) {
    // The list of published names starts at the interface's first own slot: with first = 6, slot 8
    // is entry 2.
    const int index = d.slot - published.first;
    // Must be an ASSERT, since the next line uses the index. It leaves this function only, so the
    // interfaces listed after this one are still checked.
    ASSERT_TRUE(index >= 0 && index < static_cast<int>(published.methods.size()))
        << published.name << "::" << d.method << " in slot " << d.slot;
    EXPECT_EQ(published.methods[static_cast<std::size_t>(index)], d.method) << published.name << " slot " << d.slot;
  }
}

// Takes the name and the slot from one identifier, so they cannot drift apart. The method must not
// be overloaded, or its address would be ambiguous.
#define ROVUQX_DECLARED(Interface, method) Declared{#method, Slot(&Interface::method)}

// A call through a COM interface goes by slot number, so a declaration with a missing or extra
// placeholder would call another method without an error from the compiler. The lists therefore
// name the published methods in order, including those that are not declared by name, since they
// fix the position of the ones behind them.
TEST(SystemPrintInterfaces, SlotsAreThePublishedOnes) {
  namespace rt = rovuqx::printing::rt;
  using AsyncBool = rt::IAsyncOperation<boolean>;
  using AsyncBoolHandler = rt::IAsyncOperationCompletedHandler<boolean>;
  using ReferenceString = rt::IReference<HSTRING>;
  ExpectSlots({"IWeakReference", 3, {"Resolve"}}, {ROVUQX_DECLARED(rt::IWeakReference, Resolve)});
  ExpectSlots({"IWeakReferenceSource", 3, {"GetWeakReference"}}, {ROVUQX_DECLARED(rt::IWeakReferenceSource, GetWeakReference)});
  ExpectSlots({"IClosable", 6, {"Close"}}, {ROVUQX_DECLARED(rt::IClosable, Close)});
  // GetString is entry 13 and so belongs in slot 19. The list may stop after the highest method
  // that is checked, because later slots do not move earlier ones.
  ExpectSlots({"IPropertyValue", 6,
               {"get_Type", "get_IsNumericScalar", "GetUInt8", "GetInt16", "GetUInt16", "GetInt32", "GetUInt32", "GetInt64",
                "GetUInt64", "GetSingle", "GetDouble", "GetChar16", "GetBoolean", "GetString", "GetGuid", "GetDateTime"}},
              {ROVUQX_DECLARED(rt::IPropertyValue, get_Type), ROVUQX_DECLARED(rt::IPropertyValue, GetInt32),
               ROVUQX_DECLARED(rt::IPropertyValue, GetString)});
  ExpectSlots({"IReference`1", 6, {"get_Value"}}, {ROVUQX_DECLARED(ReferenceString, get_Value)});
  // One list serves both vectors, of strings and of page ranges, because the element type changes
  // the parameters but not the order of the methods.
  ExpectSlots({"IVector`1", 6,
               {"GetAt", "get_Size", "GetView", "IndexOf", "SetAt", "InsertAt", "RemoveAt", "Append", "RemoveAtEnd", "Clear",
                "GetMany", "ReplaceAll"}},
              {ROVUQX_DECLARED(rt::IVectorString, GetAt), ROVUQX_DECLARED(rt::IVectorString, get_Size),
               ROVUQX_DECLARED(rt::IVectorString, IndexOf), ROVUQX_DECLARED(rt::IVectorString, RemoveAt),
               ROVUQX_DECLARED(rt::IVectorString, Append), ROVUQX_DECLARED(rt::IVectorPageRange, GetAt),
               ROVUQX_DECLARED(rt::IVectorPageRange, get_Size)});
  ExpectSlots({"IMapView`2", 6, {"Lookup", "get_Size", "HasKey", "Split"}},
              {ROVUQX_DECLARED(rt::IOptionMapView, Lookup), ROVUQX_DECLARED(rt::IOptionMapView, HasKey)});
  ExpectSlots({"IAsyncOperation`1", 6, {"put_Completed", "get_Completed", "GetResults"}},
              {ROVUQX_DECLARED(AsyncBool, put_Completed), ROVUQX_DECLARED(AsyncBool, GetResults)});
  // Delegates: Invoke after IUnknown.
  ExpectSlots({"delegate", 3, {"Invoke"}},
              {ROVUQX_DECLARED(AsyncBoolHandler, Invoke), ROVUQX_DECLARED(rt::IPrintTaskCompletedHandler, Invoke),
               ROVUQX_DECLARED(rt::IPrintTaskSourceRequestedHandler, Invoke),
               ROVUQX_DECLARED(rt::IPrintTaskRequestedHandler, Invoke), ROVUQX_DECLARED(rt::IOptionChangedHandler, Invoke)});

  ExpectSlots({"IPrintTaskOptionsCore", 6, {"GetPageDescription"}},
              {ROVUQX_DECLARED(rt::IPrintTaskOptionsCore, GetPageDescription)});
  // The setter comes before the getter in these pairs, so duplex is set through slot 16 and read
  // through slot 17. Swapping the two would hand a value to a method that expects a pointer.
  ExpectSlots({"IPrintTaskOptionsCoreProperties", 6,
               {"put_MediaSize", "get_MediaSize", "put_MediaType", "get_MediaType", "put_Orientation", "get_Orientation",
                "put_PrintQuality", "get_PrintQuality", "put_ColorMode", "get_ColorMode", "put_Duplex", "get_Duplex",
                "put_Collation", "get_Collation", "put_Staple", "get_Staple", "put_HolePunch", "get_HolePunch", "put_Binding",
                "get_Binding", "get_MinCopies", "get_MaxCopies", "put_NumberOfCopies", "get_NumberOfCopies"}},
              {ROVUQX_DECLARED(rt::IPrintTaskOptionsCoreProperties, put_Orientation),
               ROVUQX_DECLARED(rt::IPrintTaskOptionsCoreProperties, get_Orientation),
               ROVUQX_DECLARED(rt::IPrintTaskOptionsCoreProperties, put_Duplex),
               ROVUQX_DECLARED(rt::IPrintTaskOptionsCoreProperties, get_Duplex)});
  ExpectSlots({"IPrintTaskOptionsCoreUIConfiguration", 6, {"get_DisplayedOptions"}},
              {ROVUQX_DECLARED(rt::IPrintTaskOptionsCoreUIConfiguration, get_DisplayedOptions)});
  ExpectSlots({"IPrintPageRangeOptions", 6,
               {"put_AllowAllPages", "get_AllowAllPages", "put_AllowCurrentPage", "get_AllowCurrentPage",
                "put_AllowCustomSetOfPages", "get_AllowCustomSetOfPages"}},
              {ROVUQX_DECLARED(rt::IPrintPageRangeOptions, put_AllowAllPages),
               ROVUQX_DECLARED(rt::IPrintPageRangeOptions, put_AllowCurrentPage),
               ROVUQX_DECLARED(rt::IPrintPageRangeOptions, put_AllowCustomSetOfPages)});
  ExpectSlots({"IPrintPageRange", 6, {"get_FirstPageNumber", "get_LastPageNumber"}},
              {ROVUQX_DECLARED(rt::IPrintPageRange, get_FirstPageNumber), ROVUQX_DECLARED(rt::IPrintPageRange, get_LastPageNumber)});
  ExpectSlots({"IPrintTaskOptions2", 6, {"get_PageRangeOptions", "get_CustomPageRanges"}},
              {ROVUQX_DECLARED(rt::IPrintTaskOptions2, get_PageRangeOptions),
               ROVUQX_DECLARED(rt::IPrintTaskOptions2, get_CustomPageRanges)});
  // The list runs to the end of the interface although duplex, in slot 11, is the last one
  // checked.
  ExpectSlots({"IStandardPrintTaskOptionsStatic", 6,
               {"get_MediaSize", "get_MediaType", "get_Orientation", "get_PrintQuality", "get_ColorMode", "get_Duplex",
                "get_Collation", "get_Staple", "get_HolePunch", "get_Binding", "get_Copies", "get_NUp", "get_InputBin"}},
              {ROVUQX_DECLARED(rt::IStandardPrintTaskOptionsStatic, get_Orientation),
               ROVUQX_DECLARED(rt::IStandardPrintTaskOptionsStatic, get_Duplex)});
  ExpectSlots({"IStandardPrintTaskOptionsStatic3", 6, {"get_CustomPageRanges"}},
              {ROVUQX_DECLARED(rt::IStandardPrintTaskOptionsStatic3, get_CustomPageRanges)});
  ExpectSlots({"IPrintTaskCompletedEventArgs", 6, {"get_Completion"}},
              {ROVUQX_DECLARED(rt::IPrintTaskCompletedEventArgs, get_Completion)});
  // Handlers are added and removed in neighbouring slots; add_Completed is entry 9, slot 15,
  // behind three other pairs of events.
  ExpectSlots({"IPrintTask", 6,
               {"get_Properties", "get_Source", "get_Options", "add_Previewing", "remove_Previewing", "add_Submitting",
                "remove_Submitting", "add_Progressing", "remove_Progressing", "add_Completed", "remove_Completed"}},
              {ROVUQX_DECLARED(rt::IPrintTask, get_Options), ROVUQX_DECLARED(rt::IPrintTask, add_Completed),
               ROVUQX_DECLARED(rt::IPrintTask, remove_Completed)});
  // SetSource lies between two methods that are not checked here, so it is in slot 7 rather than
  // 6.
  ExpectSlots({"IPrintTaskSourceRequestedArgs", 6, {"get_Deadline", "SetSource", "GetDeferral"}},
              {ROVUQX_DECLARED(rt::IPrintTaskSourceRequestedArgs, SetSource)});
  ExpectSlots({"IPrintTaskRequest", 6, {"get_Deadline", "CreatePrintTask", "GetDeferral"}},
              {ROVUQX_DECLARED(rt::IPrintTaskRequest, CreatePrintTask)});
  ExpectSlots({"IPrintTaskRequestedEventArgs", 6, {"get_Request"}},
              {ROVUQX_DECLARED(rt::IPrintTaskRequestedEventArgs, get_Request)});
  ExpectSlots({"IPrintManager", 6, {"add_PrintTaskRequested", "remove_PrintTaskRequested"}},
              {ROVUQX_DECLARED(rt::IPrintManager, add_PrintTaskRequested),
               ROVUQX_DECLARED(rt::IPrintManager, remove_PrintTaskRequested)});
  // An interop interface that derives from IInspectable, so its own methods start at 6 and not at
  // 3.
  ExpectSlots({"IPrintManagerInterop", 6, {"GetForWindow", "ShowPrintUIForWindowAsync"}},
              {ROVUQX_DECLARED(rt::IPrintManagerInterop, GetForWindow),
               ROVUQX_DECLARED(rt::IPrintManagerInterop, ShowPrintUIForWindowAsync)});

  // get_Value is entry 6, slot 12, with TrySetValue right behind it; the error text and state
  // pairs come before them.
  ExpectSlots({"IPrintOptionDetails", 6,
               {"get_OptionId", "get_OptionType", "put_ErrorText", "get_ErrorText", "put_State", "get_State", "get_Value",
                "TrySetValue"}},
              {ROVUQX_DECLARED(rt::IPrintOptionDetails, get_Value), ROVUQX_DECLARED(rt::IPrintOptionDetails, TrySetValue)});
  ExpectSlots({"IPrintCustomItemListOptionDetails", 6, {"AddItem"}},
              {ROVUQX_DECLARED(rt::IPrintCustomItemListOptionDetails, AddItem)});
  ExpectSlots({"IPrintTaskOptionChangedEventArgs", 6, {"get_OptionId"}},
              {ROVUQX_DECLARED(rt::IPrintTaskOptionChangedEventArgs, get_OptionId)});
  // The two methods that create options take slots 7 and 8, so the pair for option changes has
  // slots 9 and 10.
  ExpectSlots({"IPrintTaskOptionDetails", 6,
               {"get_Options", "CreateItemListOption", "CreateTextOption", "add_OptionChanged", "remove_OptionChanged",
                "add_BeginValidation", "remove_BeginValidation"}},
              {ROVUQX_DECLARED(rt::IPrintTaskOptionDetails, get_Options),
               ROVUQX_DECLARED(rt::IPrintTaskOptionDetails, CreateItemListOption),
               ROVUQX_DECLARED(rt::IPrintTaskOptionDetails, add_OptionChanged),
               ROVUQX_DECLARED(rt::IPrintTaskOptionDetails, remove_OptionChanged)});
  ExpectSlots({"IPrintTaskOptionDetailsStatic", 6, {"GetFromPrintTaskOptions"}},
              {ROVUQX_DECLARED(rt::IPrintTaskOptionDetailsStatic, GetFromPrintTaskOptions)});

  // The source interfaces below derive from IUnknown directly, so their own methods begin at 3. A
  // first slot of 6 here would make the index negative and stop the check.
  ExpectSlots({"IPrintDocumentPageSource", 3, {"GetPreviewPageCollection", "MakeDocument"}},
              {ROVUQX_DECLARED(rt::IPrintDocumentPageSource, GetPreviewPageCollection),
               ROVUQX_DECLARED(rt::IPrintDocumentPageSource, MakeDocument)});
  ExpectSlots({"IPrintPreviewPageCollection", 3, {"Paginate", "MakePage"}},
              {ROVUQX_DECLARED(rt::IPrintPreviewPageCollection, Paginate), ROVUQX_DECLARED(rt::IPrintPreviewPageCollection, MakePage)});
  ExpectSlots({"IPrintPreviewDxgiPackageTarget", 3, {"SetJobPageCount", "DrawPage", "InvalidatePreview"}},
              {ROVUQX_DECLARED(rt::IPrintPreviewDxgiPackageTarget, SetJobPageCount),
               ROVUQX_DECLARED(rt::IPrintPreviewDxgiPackageTarget, DrawPage),
               ROVUQX_DECLARED(rt::IPrintPreviewDxgiPackageTarget, InvalidatePreview)});

  ExpectSlots({"IStorageFileStatics", 6, {"GetFileFromPathAsync", "GetFileFromApplicationUriAsync"}},
              {ROVUQX_DECLARED(rt::IStorageFileStatics, GetFileFromPathAsync)});
  // get_Size is entry 4, slot 10, after the three rendering and preparing methods and the page
  // index.
  ExpectSlots({"IPdfPage", 6,
               {"RenderToStreamAsync", "RenderWithOptionsToStreamAsync", "PreparePageAsync", "get_Index", "get_Size",
                "get_Dimensions", "get_Rotation", "get_PreferredZoom"}},
              {ROVUQX_DECLARED(rt::IPdfPage, get_Size)});
  ExpectSlots({"IPdfDocument", 6, {"GetPage", "get_PageCount", "get_IsPasswordProtected"}},
              {ROVUQX_DECLARED(rt::IPdfDocument, GetPage), ROVUQX_DECLARED(rt::IPdfDocument, get_PageCount)});
  ExpectSlots({"IPdfDocumentStatics", 6,
               {"LoadFromFileAsync", "LoadFromFileWithPasswordAsync", "LoadFromStreamAsync", "LoadFromStreamWithPasswordAsync"}},
              {ROVUQX_DECLARED(rt::IPdfDocumentStatics, LoadFromFileAsync)});
  // RenderPageToDeviceContext is the second of the two, in slot 4. The one before it takes a
  // surface instead, so being off by one would pass the wrong kind of object.
  ExpectSlots({"IPdfRendererNative", 3, {"RenderPageToSurface", "RenderPageToDeviceContext"}},
              {ROVUQX_DECLARED(rt::IPdfRendererNative, RenderPageToDeviceContext)});
}

#undef ROVUQX_DECLARED

}  // namespace
}  // namespace rovuqx::printing
