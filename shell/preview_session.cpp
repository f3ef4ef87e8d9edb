/*
 * Carries a print session from the page's first message to its finished notice.
 * HandlePreviewMessage checks the sender's id, Begin records the session and picks the system
 * print dialog or the preview window, and TakeDocument passes a PDF on or has a print page
 * rendered first. Deliver and Report then address whichever of the two routes the session got.
 * Ending and finishing are separate steps: a session may have ended while its rendering still
 * runs, and it keeps Globals().currentPreview until the notice goes out.
 */
#include "shell/preview_session.h"

#include <filesystem>

#include "printing/gdi_print.h"
#include "printing/preview_window.h"
#include "shell/main_window.h"
#include "shell/web_bridge.h"

namespace rovuqx::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kErrorMax = 600;  // characters of a page's error shown
constexpr int kTitleCapacity = 520;

// The id becomes part of a folder name and of the expected URL, so just 32 lowercase hex digits
// pass; "A" to "F" are refused.
bool IsSessionId(const std::wstring& id) {
  if (id.size() != 32) return false;
  for (const wchar_t c : id) {
    if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) return false;
  }
  return true;
}

int InitialPage(const std::vector<std::wstring>& fields) {
  // Nine digits at most keep the sum at 999999999 or below, which fits an int. "12" gives 1 * 10 +
  // 2 = 12; "0", "3x" and a missing field give 1.
  if (fields.size() != 3 || fields[2].empty() || fields[2].size() > 9) return 1;
  int page = 0;
  for (const wchar_t c : fields[2]) {
    if (c < L'0' || c > L'9') return 1;
    page = page * 10 + (c - L'0');
  }
  return page < 1 ? 1 : page;
}

// The first `limit` characters (code points) of a UTF-16 text.
std::wstring CutCharacters(const std::wstring& text, std::size_t limit) {
  std::size_t unit = 0;
  for (std::size_t count = 0; unit < text.size() && count < limit; ++count) {
    // A surrogate pair counts as one character but takes two units, so the cut never splits it; an
    // unpaired surrogate counts as one.
    const bool pair = text[unit] >= 0xD800 && text[unit] <= 0xDBFF && unit + 1 < text.size() && text[unit + 1] >= 0xDC00 &&
                      text[unit + 1] <= 0xDFFF;
    unit += pair ? 2 : 1;
  }
  return text.substr(0, unit);
}

std::wstring PdfiumPath() {
  const ShellGlobals& globals = Globals();
  const fs::path root(globals.root);
  const fs::path library = globals.installed ? root / L"runtime" / L"pdfium" / L"pdfium.dll"
                                             : root / L"pack_exe" / L"runtimes" / L"pdfium" / L"pdfium.dll";
  return library.wstring();
}

// `complete` is false for a first page shown while the rest is still rendered; the preview window
// takes the opposite flag.
void Deliver(PreviewSession& session, const std::wstring& path, bool complete) {
  if (session.systemPrint) {
    session.systemPrint->Start(path, complete);
  } else if (session.previewWindow != nullptr) {
    printing::ShowPreviewDocument(session.previewWindow, path, !complete);
  }
}

// Showing a problem does not end the session; the print result or the closing window does that.
void Report(PreviewSession& session, const std::wstring& message) {
  if (session.systemPrint) {
    session.systemPrint->Fail(message);
  } else if (session.previewWindow != nullptr) {
    printing::ShowPreviewMessage(session.previewWindow, message);
  }
}

void Begin(HWND window, const std::vector<std::wstring>& fields) {
  ShellGlobals& globals = Globals();
  const std::wstring& id = fields[1];
  // The slot may also hold an ended session whose rendering has not stopped. A repeated begin with
  // the same id gets no notice, since a refusal would contradict the session still running under
  // that id.
  if (globals.currentPreview) {
    const std::shared_ptr<PreviewSession>& current = globals.currentPreview;
    if (current->previewWindow != nullptr) ::SetForegroundWindow(current->previewWindow);
    if (current->id != id) NotifyPrintFinished(L"RovuPrint", id, false);
    return;
  }
  wchar_t temp[MAX_PATH + 1] = {};
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
  // A result above MAX_PATH is the size needed, not a length written, so the buffer must not be
  // used then.
  if (length == 0 || length > MAX_PATH) return NotifyPrintFinished(L"RovuPrint", id, false);

  auto session = std::make_shared<PreviewSession>();
  session->id = id;
  session->pdfPath = (fs::path(std::wstring(temp, length)) / (L"RovuQX-print-" + id) / L"document.pdf").wstring();
  session->pdfiumPath = PdfiumPath();
  wchar_t title[kTitleCapacity] = {};
  session->title.assign(title, static_cast<std::size_t>(::GetWindowTextW(window, title, kTitleCapacity)));
  globals.currentPreview = session;

  // The session owns the print object and its callbacks, so they hold it weakly; a strong pointer
  // would form a cycle.
  std::weak_ptr<PreviewSession> weak = session;
  session->systemPrint = printing::StartSystemPrint(
      window, session->title, session->pdfiumPath, InitialPage(fields),
      [window, weak](printing::SystemPrintResult result) { OnSystemPrintResult(window, weak, std::move(result)); });
  if (session->systemPrint) return;

  auto on_print = [weak](HWND preview, int page) {
    const std::shared_ptr<PreviewSession> live = weak.lock();
    if (live) printing::PrintFromPreview(preview, page, live->pdfPath, live->pdfiumPath, live->title);
  };
  auto on_close = [weak] {
    if (const std::shared_ptr<PreviewSession> live = weak.lock()) EndPreviewSession(live);
  };
  session->previewWindow = printing::CreatePreviewWindow(window, session->title, session->pdfiumPath, on_print, on_close);
  if (session->previewWindow == nullptr) {
    globals.currentPreview.reset();
    NotifyPrintFinished(L"RovuPrint", id, false);
  }
}

void TakeDocument(HWND window, const std::shared_ptr<PreviewSession>& session, const std::vector<std::wstring>& fields) {
  const std::wstring& url = fields[3];
  // Everything up to the token must match, this session's id included. A mismatch leaves
  // `received` false, so a correct message can still follow.
  const std::wstring expected =
      PageOrigin(Globals().runtimeUrl) + L"/print/preview-document?id=" + session->id + L"&token=";
  if (url.compare(0, expected.size(), expected) != 0) return;
  // Set before the kind is looked at: even an unknown kind uses up the session's one document.
  session->received = true;
  const std::wstring& kind = fields[2];
  if (kind == L"pdf") return Deliver(*session, session->pdfPath, true);
  if (kind != L"markdown") return Report(*session, L"未知的打印文稿类型。");
  // Must precede StartPrintDocument, which may run the completion before it returns; set
  // afterwards, the flag would stay true and hold back the finished notice for good.
  session->rendering = true;
  if (session->previewWindow != nullptr) printing::SetPreviewStatus(session->previewWindow, L"正在按模板生成打印页面…");
  // The completion holds the session: its notice may be the one still owed to the page.
  session->document = StartPrintDocument(
      window, url, session->pdfPath, PrintMode::kPreview,
      [session](bool ok, const std::wstring& failure) { NotifyPreviewReady(session, ok, failure); },
      [weak = std::weak_ptr<PreviewSession>(session)](const fs::path& path) {
        if (const std::shared_ptr<PreviewSession> live = weak.lock()) ShowFirstPage(live, path.wstring());
      });
}

}  // namespace

void HandlePreviewMessage(HWND window, const std::vector<std::wstring>& fields) {
  if (fields.size() < 2 || !IsSessionId(fields[1])) return;
  if (fields[0] == L"preview-begin") return Begin(window, fields);
  const std::shared_ptr<PreviewSession> session = Globals().currentPreview;
  // Late messages for an ended or replaced session are dropped here.
  if (!session || session->id != fields[1] || session->ended) return;
  if (fields[0] == L"preview-error" && fields.size() >= 3) return Report(*session, CutCharacters(fields[2], kErrorMax));
  if (fields[0] == L"preview" && fields.size() == 4 && !session->received) TakeDocument(window, session, fields);
}

void OnSystemPrintResult(HWND window, std::weak_ptr<PreviewSession> session, printing::SystemPrintResult result) {
  auto message = std::make_unique<PrintResultMessage>(PrintResultMessage{std::move(session), std::move(result)});
  // Once posted, the payload belongs to the receiver; when posting fails, the unique_ptr still
  // frees it.
  if (::PostMessageW(window, WM_SYSTEM_PRINT_RESULT, 0, reinterpret_cast<LPARAM>(message.get()))) message.release();
}

void OnSystemPrintResultMessage(HWND window, LPARAM payload) {
  std::unique_ptr<PrintResultMessage> message(reinterpret_cast<PrintResultMessage*>(payload));
  if (!message) return;
  const std::shared_ptr<PreviewSession> session = message->session.lock();
  if (!session || session != Globals().currentPreview || session->ended) return;
  // The session ends before the error box appears, so it does not stay open for as long as the
  // user reads.
  EndPreviewSession(session);
  if (message->result.status == 2) {
    const std::wstring& text = message->result.message.empty() ? L"Windows 未能完成打印。" : message->result.message;
    WindowEnvironment().show_print_failure(window, text);
  }
}

void ShowFirstPage(const std::shared_ptr<PreviewSession>& session, const std::wstring& path) {
  if (!session->ended) Deliver(*session, path, false);
}

void NotifyPreviewReady(const std::shared_ptr<PreviewSession>& session, bool ok, const std::wstring& failure) {
  ShellGlobals& globals = Globals();
  // Cleared first, so that a session ending inside Deliver or Report can send its own notice.
  session->rendering = false;
  if (!session->ended) {
    if (ok) {
      Deliver(*session, session->pdfPath, true);
      if (globals.mainWebView) {
        globals.mainWebView->ExecuteScript(L"window.RovuPrint?.nativeReady(" + JsonQuote(session->id) + L")", nullptr);
      }
    } else {
      Report(*session, failure.empty() ? std::wstring(kRenderFailed) : failure);
    }
  }
  // Sends the notice that ClosePreviewSession held back: closing the window during rendering sets
  // `ended`, and the cancelled rendering then arrives here.
  if (session->ended && !session->notified) {
    session->notified = true;
    if (globals.currentPreview == session) globals.currentPreview.reset();
    NotifyPrintFinished(L"RovuPrint", session->id, true);
  }
}

void EndPreviewSession(const std::shared_ptr<PreviewSession>& session) {
  session->previewWindow = nullptr;
  // Set before the cancel, which may complete at once: NotifyPreviewReady then sends the notice,
  // and ClosePreviewSession finds `notified` set and returns.
  session->ended = true;
  if (const std::shared_ptr<PrintDocument> document = session->document.lock()) {
    if (!PrintDocumentFinished(*document)) CancelPrintDocument(document);
  }
  ClosePreviewSession(session);
}

void ClosePreviewSession(const std::shared_ptr<PreviewSession>& session) {
  if (!session->ended || session->rendering || session->notified) return;
  session->notified = true;
  // The caller must hold its own reference, because this reset may drop the other one while
  // `session` is still needed below.
  if (Globals().currentPreview == session) Globals().currentPreview.reset();
  NotifyPrintFinished(L"RovuPrint", session->id, true);
}

}  // namespace rovuqx::shell
