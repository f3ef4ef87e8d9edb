// GDI printing of PDF pages into a memory bitmap through the device-context target, with the
// progress window's nested message loop, and the print job's choices without a dialog.
#include "printing/gdi_print.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>

#include "printing/pdf_document.h"
#include "printing/tests/memory_dc.h"
#include "printing/tests/stub_pdf.h"
#include "shell_update_support/testing/scratch.h"

namespace rovuqx::printing {
namespace {

using namespace testing;
using rovuqx::testing::ScratchFolder;
using rovuqx::testing::write_bytes;

// A device context that takes the document and page calls itself, as a memory DC cannot.
class MemoryPrinter : public DcPrintTarget {
 public:
  // The capabilities are handed in, so a test chooses paper and resolution freely, whatever the
  // memory DC would report.
  MemoryPrinter(HDC dc, Caps caps) : DcPrintTarget(dc), caps_(caps) {}
  Caps Capabilities() override { return caps_; }
  int StartDoc(const std::wstring& name, const std::wstring& output) override {
    Log(L"doc " + name + (output.empty() ? L"" : L" " + output));
    return 1;
  }
  int StartPage() override {
    Log(L"page");
    return 1;
  }
  int EndPage() override {
    Log(L"end-page");
    return 1;
  }
  int EndDoc() override {
    Log(L"end-doc");
    return 1;
  }
  void AbortDoc() override { Log(L"abort"); }
  bool RenderPage(PdfPages& pdf, int index, int width, int height) override {
    // Logged as a page number counted from 1, and before the drawing, so a page that the base
    // class declines still shows as drawn and is then followed by tiles.
    Log(L"draw " + std::to_wstring(index + 1));
    return DcPrintTarget::RenderPage(pdf, index, width, height);
  }
  bool StretchTile(int x, int y, int width, int height, const std::uint32_t* pixels) override {
    Log(L"tile");
    return DcPrintTarget::StretchTile(x, y, width, height, pixels);
  }

  std::wstring log;
  // Runs on the thread that prints, after the step has been added to the log, so a hook that
  // copies the log gets the current step too.
  std::function<void(const std::wstring&)> hook;

 private:
  void Log(const std::wstring& step) {
    log += step + L";";
    if (hook) hook(step);
  }
  Caps caps_;
};

// At 72 dpi one point is one pixel, which lets the tests read PDF coordinates straight off the
// bitmap.
constexpr GdiPrintTarget::Caps kScreenPaper{72, 72, 300, 200, true};

// Written by the window procedure on the UI thread and read by a hook on the worker thread, hence
// atomic.
std::atomic<bool> owner_saw_app{false};

LRESULT CALLBACK OwnerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_APP) owner_saw_app.store(true);
  return ::DefWindowProcW(window, message, wParam, lParam);
}

// Looks the window up by its class, as the tests get no handle to it; null once it is gone.
HWND ProgressWindow() { return ::FindWindowW(L"RovuQXPrintSubmission", nullptr); }

// Waits, on the worker thread, until the UI thread's loop has done what `ready` tells.
void AwaitUi(const std::function<bool()>& ready) {
  // Gives up after about five seconds without reporting it, so a loop that hangs shows up as a
  // failed expectation later and not as a test that never ends.
  for (int i = 0; i < 500 && !ready(); ++i) ::Sleep(10);
}

class GdiPrint : public ::testing::Test {
 protected:
  void SetUp() override {
    // The class stays registered for the whole process, so from the second test on the
    // registration fails. Its result is not checked; the check on the window below covers both.
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = OwnerProc;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"RovuQXTestOwner";
    ::RegisterClassW(&window_class);
    owner_ = ::CreateWindowExW(0, L"RovuQXTestOwner", L"owner", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr,
                               nullptr, window_class.hInstance, nullptr);
    ASSERT_NE(owner_, nullptr);
    // 200 x 100 pt with a red lower-left quarter, three times.
    const StubPage page{200, 100, 0, "1 0 0 rg 0 0 100 50 re f"};
    write_bytes(scratch_ / L"doc.pdf", StubPdf({page, page, page}));
    pdf_ = (scratch_ / L"doc.pdf").wstring();
  }
  void TearDown() override { ::DestroyWindow(owner_); }

  ScratchFolder scratch_;
  HWND owner_ = nullptr;
  std::wstring pdf_;
};

TEST_F(GdiPrint, PagesAreShrunkCentredAndDrawnOnBothPaths) {
  for (bool vector : {true, false}) {
    // A fresh document and fresh paper for each path, so that nothing drawn by the first can pass
    // for the second's work.
    PrintPdfDocument document(StubLibrary(), pdf_);
    MemoryDc paper(300, 200);
    GdiPrintTarget::Caps caps = kScreenPaper;
    caps.vector = vector;
    MemoryPrinter printer(paper.dc, caps);
    const SystemPrintResult result = PrintProgressWindow(owner_, document, printer, L"", {{2, 2}}, L"");
    EXPECT_EQ(result.status, 0) << std::string(result.message.begin(), result.message.end());
    EXPECT_EQ(printer.log, vector ? L"doc 罗甫·启翔;page;draw 2;end-page;end-doc;"
                                  : L"doc 罗甫·启翔;page;tile;end-page;end-doc;");
    // The page lies at (50, 50) .. (250, 150); outside it the paper is untouched.
    EXPECT_EQ(paper.at(60, 140), kRed) << vector;
    // PDF coordinates grow upwards, so the red quarter of 100 x 50 pt lands at x 50 to 150 and y
    // 100 to 150. This point is at its upper right corner, where a page that is flipped or off by
    // a pixel would show.
    EXPECT_EQ(paper.at(149, 100), kRed) << vector;
    EXPECT_EQ(paper.at(200, 60), kWhite) << vector;
    EXPECT_EQ(paper.at(51, 51), kWhite) << vector;
    // Black is the bitmap's initial content: the white of the page must not spread over the paper
    // around it.
    EXPECT_EQ(paper.at(20, 20), 0xFF000000u) << vector;
    EXPECT_EQ(paper.at(260, 160), 0xFF000000u) << vector;
    // The owner must take input again after the progress window has closed.
    EXPECT_TRUE(::IsWindowEnabled(owner_));
    EXPECT_EQ(ProgressWindow(), nullptr);
  }
}

TEST_F(GdiPrint, AFormIsPrintedInBandsEvenOnAVectorPrinter) {
  write_bytes(scratch_ / L"form.pdf", StubPdf({{200, 100}}, true));
  PrintPdfDocument document(StubLibrary(), (scratch_ / L"form.pdf").wstring());
  MemoryDc paper(300, 200);
  MemoryPrinter printer(paper.dc, kScreenPaper);
  EXPECT_EQ(PrintProgressWindow(owner_, document, printer, L"F", {{1, 1}}, L"").status, 0);
  // The vector drawing is tried first and declines because of the form, then the same page is
  // printed as a tile.
  EXPECT_EQ(printer.log, L"doc F;page;draw 1;tile;end-page;end-doc;");
  // The page starts at (50, 50) and is 100 high, so the field covers x 50 to 70 and y 140 to 150,
  // and the point lies within it.
  EXPECT_EQ(paper.at(55, 145), 0xFF3366CCu) << "the field at [0 0 20 10]";
}

TEST_F(GdiPrint, CancelStopsBetweenTiles) {
  PrintPdfDocument document(StubLibrary(), pdf_);
  // Much smaller than the page, since this test looks at the log and not at the pixels.
  MemoryDc paper(16, 16);
  // 600 dpi paper: each page is printed in 15 bands of 4664 x 449 pixels.
  MemoryPrinter printer(paper.dc, {600, 600, 4800, 6600, false});
  printer.hook = [](const std::wstring& step) {
    if (step != L"tile") return;
    HWND progress = ProgressWindow();
    ::PostMessageW(progress, WM_CLOSE, 0, 0);  // its close box cancels
    // The message is posted, so the worker could go on before the UI thread has handled it.
    // Waiting for the button with id 2 to be disabled makes sure the cancel has been taken in
    // before the next tile is due.
    AwaitUi([&] { return !::IsWindowEnabled(::GetDlgItem(progress, 2)); });
  };
  const SystemPrintResult result = PrintProgressWindow(owner_, document, printer, L"T", {{1, 3}}, L"");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.message, L"");
  // One tile, and no end-page: the page in progress is given up with the job.
  EXPECT_EQ(printer.log, L"doc T;page;tile;abort;");
}

TEST_F(GdiPrint, AQuitMessageCancelsAndIsPostedAgain) {
  PrintPdfDocument document(StubLibrary(), pdf_);
  MemoryDc paper(300, 200);
  MemoryPrinter printer(paper.dc, kScreenPaper);
  // Taken here because the hook runs on the worker thread, where the same call would give that
  // thread's id.
  const DWORD ui = ::GetCurrentThreadId();
  HWND owner = owner_;
  printer.hook = [&](const std::wstring& step) {
    if (step != L"page") return;
    owner_saw_app.store(false);
    ::PostThreadMessageW(ui, WM_QUIT, 7, 0);
    ::PostMessageW(owner, WM_APP, 0, 0);  // handled after the quit message
    // Once the owner has seen WM_APP, the nested loop has already met the quit message ahead of
    // it, so the cancel is in place before page 1 is drawn.
    AwaitUi([] { return owner_saw_app.load(); });
  };
  const SystemPrintResult result = PrintProgressWindow(owner_, document, printer, L"T", {{1, 3}}, L"");
  EXPECT_EQ(result.status, 1);
  // A page drawn as vectors has no tiles to stop between, so page 1 is still drawn and the job
  // ends right after it.
  EXPECT_EQ(printer.log, L"doc T;page;draw 1;abort;");
  MSG message{};
  // The nested loop must hand the quit on with its exit code, or the program's main loop would go
  // on running. Removing it here keeps it from the windows of later tests.
  ASSERT_TRUE(::PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(message.wParam, 7u);
}

TEST_F(GdiPrint, AFailingDocumentAbortsTheJob) {
  struct Broken : PdfPages {
    int PageCount() const override { return 1; }
    // Thrown in the middle of the job, this must come back as a result with status 2 and not leave
    // PrintProgressWindow as an exception.
    bool PageSize(int, double&, double&) override { throw std::bad_alloc(); }
    bool RenderToBuffer(int, int, int, int, int, int, int, void*, int, bool) override { return false; }
  } document;
  MemoryDc paper(10, 10);
  MemoryPrinter printer(paper.dc, kScreenPaper);
  const SystemPrintResult result = PrintProgressWindow(owner_, document, printer, L"T", {{1, 1}}, L"");
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.message, L"打印时无法读取文档或分配所需内存。");
  // The size is read after the document has started but before its first page, hence an abort with
  // no page in the log.
  EXPECT_EQ(printer.log, L"doc T;abort;");
}

TEST_F(GdiPrint, TheDialogsChoiceDecidesThePages) {
  struct Case {
    const char* name;
    // The defaults describe a confirmed dialog with a printer and no special choice; the shorter
    // entries below rely on those for the message and the log.
    HRESULT result = S_OK;
    DWORD action = PD_RESULT_PRINT;
    bool dc = true;
    DWORD flags = 0;
    std::vector<PRINTPAGERANGE> ranges = {};
    int current = 1;
    int status = 0;
    std::wstring message = L"";
    std::wstring log = L"";
  } cases[] = {
      {"all pages", S_OK, PD_RESULT_PRINT, true, 0, {}, 1, 0, L"",
       L"doc 标题;page;draw 1;end-page;page;draw 2;end-page;page;draw 3;end-page;end-doc;"},
      {"ranges in their order", S_OK, PD_RESULT_PRINT, true, PD_PAGENUMS, {{3, 3}, {1, 2}}, 1, 0, L"",
       L"doc 标题;page;draw 3;end-page;page;draw 1;end-page;page;draw 2;end-page;end-doc;"},
      {"current page clamped", S_OK, PD_RESULT_PRINT, true, PD_CURRENTPAGE, {}, 9, 0, L"",
       L"doc 标题;page;draw 3;end-page;end-doc;"},
      {"to a file", S_OK, PD_RESULT_PRINT, true, PD_PRINTTOFILE | PD_CURRENTPAGE, {}, 2, 0, L"",
       L"doc 标题 FILE:;page;draw 2;end-page;end-doc;"},
      {"range beyond", S_OK, PD_RESULT_PRINT, true, PD_PAGENUMS, {{2, 4}}, 1, 2, L"页码超出文档范围。"},
      {"range from 0", S_OK, PD_RESULT_PRINT, true, PD_PAGENUMS, {{0, 1}}, 1, 2, L"页码超出文档范围。"},
      {"range reversed", S_OK, PD_RESULT_PRINT, true, PD_PAGENUMS, {{3, 2}}, 1, 2, L"页码超出文档范围。"},
      {"no ranges", S_OK, PD_RESULT_PRINT, true, PD_PAGENUMS, {}, 1, 2, L"请输入有效的页码范围。"},
      {"cancelled", S_OK, PD_RESULT_CANCEL, true, 0, {}, 1, 1},
      {"applied only", S_OK, PD_RESULT_APPLY, true, 0, {}, 1, 1},
      {"no printer", S_OK, PD_RESULT_PRINT, false, 0, {}, 1, 2, L"所选打印机不可用。"},
  };
  // Cases that expect an empty log are refused or cancelled before a document starts. A current
  // page of 9 is clamped to 3, while ranges that leave 1 to 3 are turned down.
  for (const Case& c : cases) {
    MemoryPrinter* printer = nullptr;
    GdiPrintSeams seams;
    // Stands in for the Windows dialog and reports the user's choice at once, so no window has to
    // be operated.
    seams.dialog = [&](HWND, int pageCount) {
      EXPECT_EQ(pageCount, 3);
      PrintDialogOutcome outcome;
      outcome.result = c.result;
      outcome.action = c.action;
      // Null stands for a dialog that was confirmed but gave no device context.
      outcome.dc = c.dc ? ::CreateCompatibleDC(nullptr) : nullptr;
      outcome.flags = c.flags;
      outcome.ranges = c.ranges;
      return outcome;
    };
    std::wstring log;
    seams.target = [&](HDC dc) {
      auto target = std::make_unique<MemoryPrinter>(dc, kScreenPaper);
      printer = target.get();
      // The log is copied at every step because the target is handed over and may be gone when the
      // call returns. The raw pointer is captured for the same reason: the local unique_ptr is
      // emptied by the return.
      target->hook = [&, p = target.get()](const std::wstring&) { log = p->log; };
      return target;
    };
    const SystemPrintResult result = ShowGdiPrintDialog(owner_, pdf_, StubLibrary(), L"标题", c.current, seams);
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.message, c.message) << c.name;
    EXPECT_EQ(log, c.log) << c.name;
  }
}

TEST_F(GdiPrint, JobsThatCannotStartSayWhy) {
  GdiPrintSeams seams;
  bool asked = false;
  seams.dialog = [&](HWND, int) {
    asked = true;
    PrintDialogOutcome outcome;
    outcome.result = E_OUTOFMEMORY;
    return outcome;
  };
  SystemPrintResult result = ShowGdiPrintDialog(owner_, pdf_, StubLibrary(), L"", 1, seams);
  EXPECT_EQ(result.status, 2);
  // The system's own text for the error follows and depends on the language of Windows, so the
  // test compares the fixed beginning and asks that something comes after it.
  EXPECT_EQ(result.message.rfind(L"无法打开 Windows 打印设置。  ", 0), 0u);
  EXPECT_GT(result.message.size(), std::wstring(L"无法打开 Windows 打印设置。  ").size());

  // The first call has set the flag; it is cleared to show that the next two fail before the
  // dialog is asked.
  asked = false;
  result = ShowGdiPrintDialog(owner_, (scratch_ / L"none.pdf").wstring(), StubLibrary(), L"", 1, seams);
  EXPECT_EQ(result.message, L"无法打开这份 PDF 进行打印。");
  EXPECT_FALSE(asked);
  // Without an owner window the job is refused, even though the file itself can be opened.
  result = ShowGdiPrintDialog(nullptr, pdf_, StubLibrary(), L"", 1, seams);
  EXPECT_EQ(result.message, L"没有可打印的文档。");
  EXPECT_FALSE(asked);
}

}  // namespace
}  // namespace rovuqx::printing
