// Print documents and preview sessions against the fake loader: the print view's set-up, the
// messages it heeds, the export through print-to-PDF and the preview through the DevTools stream,
// the first result winning, the time-out of a page that never reports, a completion that cannot
// be posted, and the page's one nativeFinished per preview session.
#include "shell/print_document.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "printing/preview_window.h"
#include "shell/preview_session.h"
#include "shell/tests/fake_loader.h"
#include "shell/web_bridge.h"
#include "shell_update_support/testing/scratch.h"

namespace rovuqx::shell {
namespace {

namespace fs = std::filesystem;

// The print view is opened at this exact address, and its messages are compared with the whole of
// it, query included.
constexpr wchar_t kExportUrl[] = L"http://127.0.0.1:8765/print/document?id=7&token=k";
// A well-formed session id: 32 lowercase hexadecimal digits.
constexpr wchar_t kSession[] = L"0123456789abcdef0123456789abcdef";

std::string Head(const fs::path& file, std::size_t bytes) {
  // Binary mode keeps the bytes as they are on disk.
  std::ifstream in(file, std::ios::binary);
  std::string text(bytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(bytes));
  // A file shorter than asked for gives what it has, and a missing one gives an empty string, so a
  // comparison with the expected text fails plainly.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

bool HasPartFile(const fs::path& folder) {
  std::error_code error;
  // With the error code a missing folder gives an empty range and the answer false, not an
  // exception.
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().wstring().ends_with(L".pdf.part")) return true;
  }
  return false;
}

// Print documents with the page's main view shown, on a timer the test fires.
class PrintDocuments : public FakePageWindow {
 protected:
  struct Timer {
    std::function<void()> fire;
    bool cancelled = false;
  };

  void SetUp() override {
    FakePageWindow::SetUp();
    ShowPage();
    // Each SetUp makes a new list. A document left from an earlier case holds the old one, so a
    // late cancel cannot touch the timers of the current case.
    timers = std::make_shared<std::vector<Timer>>();
    results.clear();
    failures.clear();
    PrintHooks() = PrintDocumentHooks{};
    // The delay is ignored: time passes when a test calls fire. The function returned is the one
    // the document calls to cancel.
    PrintHooks().timer = [timers = timers](UINT, std::function<void()> fire) -> std::function<void()> {
      timers->push_back({std::move(fire)});
      // The index is kept and not a pointer, because a later timer may make the vector move its
      // elements.
      const std::size_t index = timers->size() - 1;
      return [timers, index] { (*timers)[index].cancelled = true; };
    };
  }
  void TearDown() override {
    // The hooks come off first. A test's hook may refer to locals of its body, which are gone by
    // now, and the base tear-down may still handle messages.
    PrintHooks() = PrintDocumentHooks{};
    FakePageWindow::TearDown();
  }

  std::shared_ptr<PrintDocument> Export(const fs::path& pdf) {
    return StartPrintDocument(window, kExportUrl, pdf.wstring(), PrintMode::kExport,
                              [this](bool ok, const std::wstring& failure) {
                                // Results are appended and not overwritten, so a callback that
                                // runs twice shows as two entries.
                                results.push_back(ok);
                                failures.push_back(failure);
                              });
  }
  void WaitForLoad(const std::wstring& url) {
    // The fake loader's log is the signal. A message from the page makes sense once its document
    // is loaded, so tests call this before they post one.
    PumpUntil([&] { return Contains(Loader().Log(), L"loaded " + url); });
    ASSERT_TRUE(Contains(Loader().Log(), L"loaded " + url)) << WideToUtf8(Loader().Log());
  }
  void WaitForResult() {
    // Returns at the first result. Tests that must rule out a second one pump briefly afterwards.
    PumpUntil([&] { return !results.empty(); });
    ASSERT_FALSE(results.empty()) << WideToUtf8(Loader().Log());
  }

  testing::ScratchFolder scratch;
  std::shared_ptr<std::vector<Timer>> timers;
  std::vector<bool> results;
  std::vector<std::wstring> failures;
};

TEST_F(PrintDocuments, ExportsOnlyTheFirstReadyOfItsOwnPage) {
  const fs::path pdf = scratch / L"paper.pdf";
  ASSERT_NE(Export(pdf), nullptr);
  WaitForLoad(kExportUrl);
  // Another page, or another address of the same page, is not the print page.
  Loader().view_post(1, L"http://127.0.0.1:8765/", L"print-ready");
  Loader().view_post(1, L"http://127.0.0.1:8765/print/document?id=7&token=k#frame", L"print-ready");
  // With a null source the message counts as the print page's own, as the accepted one below
  // shows, so here it is the text that is not recognised.
  Loader().view_post(1, nullptr, L"something-else");
  // That nothing happens cannot be waited for, so a wrong message gets a short time to show its
  // effect before the log is read.
  PumpBriefly();
  EXPECT_EQ(Count(Loader().Log(), L"print-to-pdf"), 0);
  Loader().view_post(1, nullptr, L"print-ready");
  // The page reports twice. The first report has started the printing, so this one must not start
  // another.
  Loader().view_post(1, nullptr, L"print-ready-long");
  WaitForResult();
  PumpBriefly();
  const std::wstring log = Loader().Log();
  EXPECT_EQ(results, std::vector<bool>{true});
  EXPECT_EQ(Count(log, L"print-to-pdf"), 1) << WideToUtf8(log);
  // Printed beside the chosen file, then moved over it.
  EXPECT_EQ(Count(log, L"print-to-pdf " + pdf.wstring() + L"."), 1) << WideToUtf8(log);
  // The sizes are in inches: 210 mm / 25.4 = 8.26772 and 297 mm / 25.4 = 11.6929 for the page, 20
  // mm / 25.4 = 0.787402 for each margin.
  EXPECT_TRUE(Contains(log, L".part page=8.26772x11.6929 margins=0.787402,0.787402,0.787402,0.787402 backgrounds=1 "
                            L"header-footer=0"))
      << WideToUtf8(log);
  // The export's view has a fixed size and stays hidden. At the end its handlers are removed and
  // it is closed, so no late event reaches a finished document.
  for (const wchar_t* line : {L"bounds 1 0 0 1000 1400", L"visible 1 0", L"unhooked 1 web-message",
                              L"unhooked 1 navigation-completed", L"unhooked 1 process-failed", L"closed 1"}) {
    EXPECT_TRUE(Contains(log, line)) << WideToUtf8(line) << "\n" << WideToUtf8(log);
  }
  EXPECT_EQ(Head(pdf, 5), "%PDF-");
  // One entry is left in the folder, the PDF itself, so the part file is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 1);
  // A timer left running would report a time-out for a document that is already done.
  EXPECT_TRUE((*timers)[0].cancelled);
}

TEST_F(PrintDocuments, TheFirstResultWins) {
  // The completion is held back so that a later error arrives before it is delivered.
  std::vector<LPARAM> held;
  // The hook claims success but keeps the payload, which stops the document between having its
  // result and handing it over.
  PrintHooks().post = [&](HWND, UINT message, WPARAM, LPARAM payload) {
    EXPECT_EQ(message, WM_PRINT_DOCUMENT_DONE);
    held.push_back(payload);
    return true;
  };
  const std::shared_ptr<PrintDocument> document = Export(scratch / L"paper.pdf");
  WaitForLoad(kExportUrl);
  Loader().view_post(1, nullptr, L"print-ready");
  PumpUntil([&] { return !held.empty(); });
  ASSERT_EQ(held.size(), 1u);
  // Three later endings of different kinds, a page error, a lost process and a direct call with
  // false. None may post a second completion or change the first.
  Loader().view_post(1, nullptr, L"print-error");
  Loader().process_failed(1);
  PostPrintDocumentFinished(document, false);
  EXPECT_EQ(held.size(), 1u);
  // The callback runs when the posted message is handled, not when the result is found, so nothing
  // has been reported yet.
  EXPECT_TRUE(results.empty());
  OnPrintDocumentDone(window, held[0]);
  EXPECT_EQ(results, std::vector<bool>{true});
}

TEST_F(PrintDocuments, EveryFailureEndsTheDocumentOnceWithFalse) {
  const struct {
    // The key and value make the fake loader fail at one step. An empty key leaves the loader as
    // it is, and the failure then comes from act.
    const wchar_t* name;
    const wchar_t* key;
    const wchar_t* value;
    std::function<void()> act;
  } cases[] = {
      {L"navigation", L"print-navigation", L"fail", [] {}},
      {L"print-error", L"", L"", [] { Loader().view_post(1, nullptr, L"print-error"); }},
      {L"process", L"", L"", [] { Loader().process_failed(1); }},
      {L"print-to-pdf", L"print-to-pdf", L"fail", [] { Loader().view_post(1, nullptr, L"print-ready"); }},
      {L"controller", L"controller", L"fail", [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.name));
    TearDown();
    SetUp();
    // This has to come before the export starts, since the controller and the navigation fail
    // during its set-up.
    if (*c.key != L'\0') Loader().configure(c.key, c.value);
    // The user chose to replace an older file: a failed export leaves it whole, and nothing beside it.
    std::ofstream(scratch / L"paper.pdf") << "older";
    // The start succeeds even when the controller is going to fail: that failure arrives later
    // through the callback.
    ASSERT_NE(Export(scratch / L"paper.pdf"), nullptr);
    // Without a controller there is no view that could load a page, and for the same reason no
    // view to be closed below.
    if (std::wstring(c.key) != L"controller") WaitForLoad(kExportUrl);
    c.act();
    WaitForResult();
    PumpBriefly();
    EXPECT_EQ(results, std::vector<bool>{false});
    // These failures carry no text of their own, unlike the time-out, which reports
    // kPrintPageTimeout.
    EXPECT_EQ(failures, std::vector<std::wstring>{L""});
    if (std::wstring(c.key) != L"controller") {
      EXPECT_TRUE(Contains(Loader().Log(), L"closed 1"));
    }
    EXPECT_EQ(Head(scratch / L"paper.pdf", 5), "older");
    // The one entry is the older PDF, so no part file is left. The scratch folder is shared by all
    // cases, and a leftover would show in the next one as well.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 1);
  }
  // Without an environment the answer comes at once.
  Globals().environment.reset();
  results.clear();
  // With no environment there is no document to return. The callback has already run inside the
  // call, so the result is checked without pumping.
  EXPECT_EQ(Export(scratch / L"paper.pdf"), nullptr);
  EXPECT_EQ(results, std::vector<bool>{false});
}

TEST_F(PrintDocuments, AnExportWhosePageNeverReportsEndsWithTheTimeOut) {
  std::vector<bool> done;
  // This takes the window's own way to an export. Its callback carries just the success, so the
  // text of the failure goes to the user and is found in print_failures.
  WindowEnvironment().start_print_document(window, kExportUrl, (scratch / L"paper.pdf").wstring(),
                                     [&](bool ok) { done.push_back(ok); });
  WaitForLoad(kExportUrl);
  // One document, one timer. Index 0 below relies on that.
  ASSERT_EQ(timers->size(), 1u);
  (*timers)[0].fire();
  PumpUntil([&] { return !done.empty(); });
  EXPECT_EQ(done, std::vector<bool>{false});
  EXPECT_EQ(print_failures, std::vector<std::wstring>{kPrintPageTimeout});
  EXPECT_TRUE(Contains(Loader().Log(), L"closed 1"));
  // The page's ready message after the time-out changes nothing.
  Loader().view_post(1, nullptr, L"print-ready");
  PumpBriefly();
  EXPECT_EQ(Count(Loader().Log(), L"print-to-pdf"), 0);
}

TEST_F(PrintDocuments, TheThreadTimerEndsAPageThatNeverReports) {
  // Without a hook the document falls back to the thread's real timer. It is set to 1 ms so that
  // the test does not wait long.
  PrintHooks().timer = nullptr;
  PrintHooks().ready_timeout_ms = 1;
  Export(scratch / L"paper.pdf");
  WaitForResult();
  EXPECT_EQ(results, std::vector<bool>{false});
  EXPECT_EQ(failures, std::vector<std::wstring>{kPrintPageTimeout});
}

TEST_F(PrintDocuments, AResultThatCannotBePostedIsDeliveredAsAFailure) {
  // Every post fails, as with a full message queue. The callback must still come, or the page
  // would wait forever. It comes with false, although the printing itself went well.
  PrintHooks().post = [](HWND, UINT, WPARAM, LPARAM) { return false; };
  Export(scratch / L"paper.pdf");
  WaitForLoad(kExportUrl);
  Loader().view_post(1, nullptr, L"print-ready");
  WaitForResult();
  EXPECT_EQ(results, std::vector<bool>{false});
  EXPECT_TRUE(Contains(Loader().Log(), L"closed 1"));
}

// Preview sessions: the own preview window (no system print dialog in this build) and the page's
// notices in the main view's script log.
class PreviewSessions : public PrintDocuments {
 protected:
  void SetUp() override {
    PrintDocuments::SetUp();
    wchar_t temp[MAX_PATH + 1] = {};
    // The session's folder is worked out here in the same way as the window does it, from the
    // temporary folder, a fixed prefix and the id. The check of pdfPath below holds the two
    // together.
    folder = fs::path(std::wstring(temp, ::GetTempPathW(MAX_PATH + 1, temp))) / (std::wstring(L"RovuQX-print-") + kSession);
    fs::create_directories(folder);
  }
  void TearDown() override {
    // The order matters: closing the window ends a rendering that may still write into the folder,
    // pumping lets it finish, and then the folder can be removed.
    if (Globals().currentPreview && Globals().currentPreview->previewWindow != nullptr) {
      ::DestroyWindow(Globals().currentPreview->previewWindow);
    }
    PumpBriefly();
    rovuqx::files::remove_tree(folder);
    PrintDocuments::TearDown();
  }

  // The fields go straight to the preview handler, past the splitting and the check of the sender
  // that the main window's tests cover.
  void Message(std::vector<std::wstring> fields) { HandlePreviewMessage(window, fields); }
  static std::wstring PreviewUrl(const std::wstring& id = kSession) {
    return L"http://127.0.0.1:8765/print/preview-document?id=" + id + L"&token=k";
  }
  // Null when no session is running, so it can be asked at any time.
  HWND PreviewWindow() const { return Globals().currentPreview ? Globals().currentPreview->previewWindow : nullptr; }
  static std::wstring Finished(const std::wstring& id, bool ok) {
    // This is the line as the fake loader logs it, with the id quoted as JSON.
    return L"script window.RovuPrint?.nativeFinished(" + JsonQuote(id) + (ok ? L",true)" : L",false)");
  }
  static std::wstring Ready() { return L"script window.RovuPrint?.nativeReady(" + JsonQuote(kSession) + L")"; }
  // Closes the own preview window as the user does and waits for the page's notice.
  void CloseWindowAndWait() {
    HWND preview = PreviewWindow();
    ASSERT_NE(preview, nullptr);
    ::DestroyWindow(preview);
    // A window the user closes is reported with true, whatever was shown in it. The short pump
    // afterwards gives a doubled notice time to appear before tests count.
    PumpUntil([&] { return Contains(Loader().Log(), Finished(kSession, true)); });
    PumpBriefly();
  }
  void BeginMarkdown() {
    // The session and its window come first, then the document for it. On return the page is
    // loaded and has not yet reported that it is ready.
    Message({L"preview-begin", kSession});
    ASSERT_NE(PreviewWindow(), nullptr);
    Message({L"preview", kSession, L"markdown", PreviewUrl()});
    WaitForLoad(PreviewUrl());
  }

  fs::path folder;
};

TEST_F(PreviewSessions, OneSessionAtATimeWithWellFormedIds) {
  // Uppercase digits, 16 digits in place of 32, and a last character g that is not hexadecimal.
  // None of them starts a session.
  for (const wchar_t* id : {L"0123456789ABCDEF0123456789abcdef", L"0123456789abcdef", L"0123456789abcdef0123456789abcdeg"}) {
    Message({L"preview-begin", id});
    EXPECT_EQ(Globals().currentPreview, nullptr);
  }
  Message({L"preview"});
  Message({L"preview-begin", kSession, L"3"});
  ASSERT_NE(PreviewWindow(), nullptr);
  EXPECT_EQ(Globals().currentPreview->pdfPath, (folder / L"document.pdf").wstring());
  const std::wstring other = L"ffffffffffffffffffffffffffffffff";
  // A second session is turned away with false while the first runs. Repeating the running id gets
  // no notice at all, since false would end the session on the page, hence the count of one.
  Message({L"preview-begin", other});
  Message({L"preview-begin", kSession});
  PumpBriefly();
  const std::wstring log = Loader().Log();
  EXPECT_EQ(Count(log, L"nativeFinished"), 1) << WideToUtf8(log);
  EXPECT_TRUE(Contains(log, Finished(other, false)));
  CloseWindowAndWait();
  EXPECT_EQ(Count(Loader().Log(), Finished(kSession, true)), 1);
  EXPECT_EQ(Globals().currentPreview, nullptr);
}

TEST_F(PreviewSessions, ShowsTheDocumentOrTheProblemInItsWindow) {
  Message({L"preview-begin", kSession});
  HWND preview = PreviewWindow();
  ASSERT_NE(preview, nullptr);
  // The text is longer than the window shows: of 700 characters the first 600 are kept.
  const std::wstring long_error(700, L'错');
  Message({L"preview-error", kSession, long_error});
  EXPECT_EQ(printing::PreviewStatus(preview), long_error.substr(0, 600));
  // Not under the expected print page, or for another session: the session still waits.
  Message({L"preview", kSession, L"pdf", L"http://127.0.0.1:8765/print/document?id=" + std::wstring(kSession) + L"&token=k"});
  Message({L"preview", kSession, L"pdf", PreviewUrl(L"ffffffffffffffffffffffffffffffff")});
  // An error text does not use up the session, and neither does a document with the wrong path or
  // the wrong id.
  EXPECT_FALSE(Globals().currentPreview->received);
  // The address is right but the kind is unknown. This does count as the session's document, so
  // the valid one sent next is not opened.
  Message({L"preview", kSession, L"slides", PreviewUrl()});
  EXPECT_EQ(printing::PreviewStatus(preview), L"未知的打印文稿类型。");
  // A second document for the session is ignored.
  Message({L"preview", kSession, L"markdown", PreviewUrl()});
  PumpBriefly();
  EXPECT_FALSE(Contains(Loader().Log(), L"navigate " + PreviewUrl()));
  CloseWindowAndWait();
  EXPECT_EQ(Count(Loader().Log(), L"nativeFinished"), 1);
}

TEST_F(PreviewSessions, RendersAMarkdownDocumentThroughTheDevToolsStream) {
  for (const bool long_document : {false, true}) {
    SCOPED_TRACE(long_document ? "print-ready-long" : "print-ready");
    TearDown();
    SetUp();
    // An older file is replaced by the complete stream.
    std::ofstream(folder / L"document.pdf") << "old";
    BeginMarkdown();
    // The status shown between the loaded page and the finished PDF.
    EXPECT_EQ(printing::PreviewStatus(PreviewWindow()), L"正在按模板生成打印页面…");
    Loader().view_post(1, nullptr, long_document ? L"print-ready-long" : L"print-ready");
    PumpUntil([&] { return Contains(Loader().Log(), Ready()); });
    const std::wstring log = Loader().Log();
    // This view is visible, unlike the export's, but lies left of the window: from -1100 to -100
    // it is 1000 wide, the same size as for an export.
    for (const wchar_t* line : {L"bounds 1 -1100 0 -100 1400", L"visible 1 1", L"closed 1"}) {
      EXPECT_TRUE(Contains(log, line)) << WideToUtf8(line) << "\n" << WideToUtf8(log);
    }
    // A long document first prints its first page alone, into first.pdf beside the document.
    EXPECT_EQ(Count(log, L"devtools 1 Page.printToPDF"), long_document ? 2 : 1);
    EXPECT_EQ(Count(log, L"\"pageRanges\":\"1\""), long_document ? 1 : 0);
    EXPECT_EQ(fs::exists(folder / L"first.pdf"), long_document);
    // Each PDF takes two reads and one close of its stream, so the long document with its two PDFs
    // has 4 reads and 2 closes.
    EXPECT_EQ(Count(log, L"devtools 1 IO.read {\"handle\":\"fake-stream\",\"size\":262144}"), long_document ? 4 : 2);
    EXPECT_EQ(Count(log, L"devtools 1 IO.close {\"handle\":\"fake-stream\"}"), long_document ? 2 : 1);
    EXPECT_EQ(Head(folder / L"document.pdf", 5), "%PDF-");
    EXPECT_FALSE(HasPartFile(folder));
    // The page hears that the document is ready while the window stays open. The notice that ends
    // the session comes with the closing.
    EXPECT_EQ(Count(log, L"nativeReady"), 1);
    EXPECT_EQ(Count(log, L"nativeFinished"), 0);
    CloseWindowAndWait();
    EXPECT_EQ(Count(Loader().Log(), L"nativeFinished"), 1);
  }
}

TEST_F(PreviewSessions, ARenderingThatFailsSaysSoAndLeavesNoFile) {
  // Two settings of the fake DevTools that both have to end in the same message to the user.
  for (const wchar_t* devtools : {L"text", L"fail"}) {
    SCOPED_TRACE(WideToUtf8(devtools));
    TearDown();
    SetUp();
    Loader().configure(L"devtools", devtools);
    BeginMarkdown();
    Loader().view_post(1, nullptr, L"print-ready");
    PumpUntil([&] { return printing::PreviewStatus(PreviewWindow()) == kRenderFailed; });
    EXPECT_EQ(printing::PreviewStatus(PreviewWindow()), kRenderFailed);
    EXPECT_FALSE(HasPartFile(folder));
    // With no older file there before, nothing may appear under the final name unless the stream
    // was complete.
    EXPECT_FALSE(fs::exists(folder / L"document.pdf"));
    CloseWindowAndWait();
    EXPECT_EQ(Count(Loader().Log(), L"nativeFinished"), 1);
    EXPECT_EQ(Count(Loader().Log(), L"nativeReady"), 0);
  }
}

TEST_F(PreviewSessions, ASystemPrintResultCountsOnlyForTheCurrentSession) {
  Message({L"preview-begin", kSession});
  // A weak pointer remembers the session without keeping it alive, so a late result can find that
  // its session is gone.
  const std::weak_ptr<PreviewSession> first = Globals().currentPreview;
  HWND preview = PreviewWindow();
  ASSERT_NE(preview, nullptr);
  OnSystemPrintResult(window, first, {2, L""});
  PumpUntil([&] { return Contains(Loader().Log(), Finished(kSession, true)); });
  // The result has no text of its own, so the general message is shown. The page still gets its
  // notice with true: the session is over even though the printing failed.
  EXPECT_EQ(print_failures, std::vector<std::wstring>{L"Windows 未能完成打印。"});
  // The session has ended but its window is still open and can no longer be reached through the
  // globals. That is why the handle was kept and is closed here.
  EXPECT_EQ(Globals().currentPreview, nullptr);
  ::DestroyWindow(preview);
  // A late result of a session that was replaced shows nothing and ends nothing.
  const std::wstring next = L"ffffffffffffffffffffffffffffffff";
  Message({L"preview-begin", next});
  ASSERT_NE(PreviewWindow(), nullptr);
  // Neither the text "late" nor the ending may reach the new session, so both counts below stay at
  // one.
  OnSystemPrintResult(window, first, {2, L"late"});
  PumpBriefly();
  EXPECT_EQ(print_failures.size(), 1u);
  EXPECT_NE(Globals().currentPreview, nullptr);
  EXPECT_EQ(Count(Loader().Log(), L"nativeFinished"), 1);
}

TEST_F(PreviewSessions, ClosingTheWindowWhileRenderingCancelsIt) {
  // This setting holds the rendering at its first read, with the part file open, so the close
  // falls in the middle of the stream.
  Loader().configure(L"devtools", L"never-read");
  BeginMarkdown();
  Loader().view_post(1, nullptr, L"print-ready");
  PumpUntil([&] { return Contains(Loader().Log(), L"devtools 1 IO.read {\"handle\":\"fake-stream\",\"size\":262144}"); });
  EXPECT_TRUE(HasPartFile(folder));
  CloseWindowAndWait();
  const std::wstring log = Loader().Log();
  EXPECT_EQ(Count(log, L"nativeFinished"), 1) << WideToUtf8(log);
  EXPECT_TRUE(Contains(log, Finished(kSession, true)));
  EXPECT_EQ(Count(log, L"nativeReady"), 0);
  EXPECT_TRUE(Contains(log, L"closed 1"));
  // Both names are checked: the unfinished part file is removed and is not moved to the final
  // name.
  EXPECT_FALSE(HasPartFile(folder));
  EXPECT_FALSE(fs::exists(folder / L"document.pdf"));
}

TEST_F(PreviewSessions, ADocumentEndedWhileStreamingStopsItsStream) {
  const struct {
    const char* name;
    std::function<void()> end;
  } cases[] = {
      {"process failed", [] { Loader().process_failed(1); }},
      {"print-error", [] { Loader().view_post(1, nullptr, L"print-error"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Loader().configure(L"devtools", L"never-read");
    BeginMarkdown();
    Loader().view_post(1, nullptr, L"print-ready");
    PumpUntil([&] { return Contains(Loader().Log(), L"devtools 1 IO.read {\"handle\":\"fake-stream\",\"size\":262144}"); });
    ASSERT_TRUE(HasPartFile(folder));
    // The view ends by itself here while the preview window stays open, so the failure has to be
    // shown in it.
    c.end();
    PumpUntil([&] { return printing::PreviewStatus(PreviewWindow()) == kRenderFailed; });
    EXPECT_EQ(printing::PreviewStatus(PreviewWindow()), kRenderFailed);
    const std::wstring log = Loader().Log();
    EXPECT_TRUE(Contains(log, L"closed 1")) << WideToUtf8(log);
    // The stream is closed even though its read got no answer; otherwise the browser would keep
    // holding it.
    EXPECT_TRUE(Contains(log, L"devtools 1 IO.close {\"handle\":\"fake-stream\"}")) << WideToUtf8(log);
    EXPECT_FALSE(HasPartFile(folder));
    CloseWindowAndWait();
    EXPECT_EQ(Count(Loader().Log(), L"nativeFinished"), 1);
  }
}

TEST_F(PreviewSessions, OneNoticePerSessionWhenTheCompletionCannotBePosted) {
  PrintHooks().post = [](HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // Only the document's completion is held up. Other messages go through, so closing the window
    // still works as usual.
    return message != WM_PRINT_DOCUMENT_DONE && ::PostMessageW(window, message, wparam, lparam) != FALSE;
  };
  // Rendered, but the result cannot travel: the window says so, the page gets no nativeReady.
  BeginMarkdown();
  Loader().view_post(1, nullptr, L"print-ready");
  // No status can be waited for before the rendering has ended, so the closing of its view serves
  // as the signal.
  PumpUntil([&] { return Contains(Loader().Log(), L"closed 1"); });
  PumpBriefly();
  EXPECT_EQ(printing::PreviewStatus(PreviewWindow()), kRenderFailed);
  CloseWindowAndWait();
  EXPECT_EQ(Count(Loader().Log(), L"nativeFinished"), 1);
  EXPECT_EQ(Count(Loader().Log(), L"nativeReady"), 0);

  // Closed while rendering: the cancelled rendering's result cannot travel either.
  TearDown();
  SetUp();
  // Now no message can be posted at all, so the notice to the page cannot depend on a posted one.
  PrintHooks().post = [](HWND, UINT, WPARAM, LPARAM) { return false; };
  Loader().configure(L"devtools", L"never-read");
  BeginMarkdown();
  Loader().view_post(1, nullptr, L"print-ready");
  PumpUntil([&] { return Contains(Loader().Log(), L"devtools 1 IO.read {\"handle\":\"fake-stream\",\"size\":262144}"); });
  CloseWindowAndWait();
  EXPECT_EQ(Count(Loader().Log(), L"nativeFinished"), 1);
  // The session is released even though the result of the cancelled rendering could not be
  // delivered.
  EXPECT_EQ(Globals().currentPreview, nullptr);
}

TEST_F(PreviewSessions, APrintPageThatNeverReportsTimesOut) {
  BeginMarkdown();
  ASSERT_EQ(timers->size(), 1u);
  (*timers)[0].fire();
  // The preview window names the time-out and not the general rendering failure. It stays open
  // until the user closes it, and that gives the one notice counted below.
  PumpUntil([&] { return printing::PreviewStatus(PreviewWindow()) == kPrintPageTimeout; });
  EXPECT_EQ(printing::PreviewStatus(PreviewWindow()), kPrintPageTimeout);
  CloseWindowAndWait();
  EXPECT_EQ(Count(Loader().Log(), L"nativeFinished"), 1);
}

}  // namespace
}  // namespace rovuqx::shell
