/*
 * Runs the main window, whose messages arrive at MainWindowProc and whose state between messages
 * lives in the one ShellGlobals object. CreateMainWindow has to come first, since it fills the
 * hooks that the other functions call. StartRuntimeWatch then polls for the runtime URL while the
 * web view is created on its own path, and whichever is ready last sets off the single navigation.
 * Documents wait in a queue and are handed to the page one at a time. A close request normally
 * asks the page first and ends in FinishCloseRequest, which destroys the window or keeps it.
 */
#include "shell/main_window.h"

#include <commdlg.h>
#include <shellapi.h>

#include <cmath>
#include <filesystem>

#include "printing/gdi_print.h"
#include "shell/preview_session.h"
#include "shell/print_document.h"
#include "shell/single_instance.h"
#include "shell/web_bridge.h"
#include "shell/worker_launch.h"

namespace rovuqx::shell {
namespace {

// One copy for the process, because the window procedure and the static callbacks receive no
// environment of their own. CreateMainWindow overwrites it.
MainWindowEnvironment& Hooks() {
  static MainWindowEnvironment hooks;
  return hooks;
}

UINT CloseRequestMessage() {
  // Windows gives the same number to each process that registers the same string, so another
  // program can send this message. The result is 0 on failure, which MainWindowProc checks for.
  static const UINT message = ::RegisterWindowMessageW(kSetupCloseRequest);
  return message;
}

UINT CloseStateMessage() {
  static const UINT message = ::RegisterWindowMessageW(kSetupCloseState);
  return message;
}

bool RealOpenTaskManager() {
  wchar_t folder[260] = {};
  const UINT length = ::GetSystemDirectoryW(folder, 260);
  // On success the length leaves out the null; when the buffer is too small it is the size needed,
  // so 260 or more means the folder is incomplete.
  if (length == 0 || length >= 260) return false;
  const std::wstring program = std::wstring(folder, length) + L"\\Taskmgr.exe";
  const auto result = reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", program.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW returns a value above 32 on success and an error code otherwise.
  return result > 32;
}

// This program's own save dialog: the page only suggests the file; the user picks where it goes.
std::optional<std::wstring> RealChooseExportPath(HWND owner, const std::wstring& suggested) {
  const std::filesystem::path path(suggested);
  std::wstring name = path.filename().wstring();
  std::wstring buffer(32768, L'\0');
  // At most 32767 characters are copied, so the last one stays null and the dialog gets a
  // terminated string.
  name.copy(buffer.data(), std::min<std::size_t>(name.size(), buffer.size() - 1));
  const std::wstring folder = path.parent_path().wstring();
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = owner;
  // The filter is a list of null-terminated pairs closed by one more null, which the literal's own
  // terminator provides.
  dialog.lpstrFilter = L"PDF (*.pdf)\0*.pdf\0";
  dialog.lpstrFile = buffer.data();
  dialog.nMaxFile = static_cast<DWORD>(buffer.size());
  dialog.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
  dialog.lpstrDefExt = L"pdf";
  dialog.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_EXPLORER;
  if (!::GetSaveFileNameW(&dialog)) return std::nullopt;
  // Cuts the string at its terminator; otherwise the returned path would keep all 32768
  // characters, trailing nulls included.
  buffer.resize(wcslen(buffer.c_str()));
  return buffer;
}

void OnRuntimeTimer(HWND window) {
  ShellGlobals& globals = Globals();
  // Once the URL is known the file is no longer watched. Later ticks just try to navigate again,
  // until the web view exists and NavigateToRuntimeUrl stops the timer.
  if (globals.runtimeUrl.empty()) {
    const RuntimeWatch watch = WatchRuntimeFile(globals.runtimeFile, globals.workerProcess, Hooks().tick(),
                                                globals.deadline, globals.runtimeUrl);
    if (watch == RuntimeWatch::kFailed) {
      ::KillTimer(window, kRuntimeTimer);
      Hooks().show_error(window, L"本地服务未能启动，请查看诊断记录。");
      ::DestroyWindow(window);
      return;
    }
    if (watch == RuntimeWatch::kWaiting) return;
    if (Hooks().navigate) Hooks().navigate(window);
  }
  NavigateToRuntimeUrl(window);
}

LRESULT OnCopyData(HWND window, const COPYDATASTRUCT* data) {
  ShellGlobals& globals = Globals();
  // A result of 0 tells the sender that the path was not taken. During a close request it is
  // refused, because the window may be about to go.
  if (globals.closing) return 0;
  std::optional<std::wstring> path = AcceptOpenPath(data);
  if (!path) return 0;
  // Queued before delivery is tried, so a path that arrives before the page is ready simply waits.
  globals.pendingOpen.push_back(std::move(*path));
  DeliverPendingOpen();
  if (::IsIconic(window)) ::ShowWindow(window, SW_RESTORE);
  ::SetForegroundWindow(window);
  return 1;
}

void OnCloseScriptDone(HWND window, std::uint32_t id, bool ok, const std::wstring& json) {
  ShellGlobals& globals = Globals();
  // Drops late answers. If request 3 timed out and the user closed again as request 4, the answer
  // to 3 must not decide 4.
  if (!globals.closing || globals.closeRequestId != id) return;
  if (!ok) return FinishCloseRequest(window, L"cancel");
  if (json == L"true") return;  // the page answers with its "close" message
  // A plain false closes the window through the "save" choice; another result, such as null,
  // leaves it open.
  FinishCloseRequest(window, json == L"false" ? L"save" : L"cancel");
}

void OnClose(HWND window) {
  ShellGlobals& globals = Globals();
  if (globals.closing) return;
  // Set before the early exits below, because FinishCloseRequest does nothing unless a request is
  // open. It also makes a second WM_CLOSE during the wait a no-op.
  globals.closing = true;
  // A print job's nested loop runs under the preview window: closing now would pull it away.
  if (Hooks().print_in_progress()) return FinishCloseRequest(window, L"cancel");
  if (globals.mainWebView && globals.navigated) {
    const std::uint32_t id = ++globals.closeRequestId;
    const bool force = globals.updater && globals.updater->IsHandoffReady();
    // A page that never answers must not leave the window unable to close.
    ::SetTimer(window, kCloseAnswerTimer, Hooks().close_answer_ms, nullptr);
    const bool started = globals.mainWebView->ExecuteScript(
        CloseScript(id, force), [window, id](bool ok, const std::wstring& json) { OnCloseScriptDone(window, id, ok, json); });
    if (!started) FinishCloseRequest(window, L"cancel");
    return;
  }
  // With no page loaded there is nobody to ask, so the window closes directly.
  FinishCloseRequest(window, L"save");
}

void OnPostPageJson(HWND window, std::wstring* json) {
  // Takes over the heap string carried by the message, so it is freed even when there is no web
  // view to receive it.
  std::unique_ptr<std::wstring> owned(json);
  ShellGlobals& globals = Globals();
  if (globals.mainWebView && owned) globals.mainWebView->PostJson(*owned);
  // Posted rather than called, so the close starts from the message loop after this handler has
  // returned.
  if (globals.updater && globals.updater->IsHandoffReady()) ::PostMessageW(window, WM_CLOSE, 0, 0);
}

RECT ClientRect(HWND window) {
  RECT bounds{};
  ::GetClientRect(window, &bounds);
  return bounds;
}

}  // namespace

ShellGlobals& Globals() {
  static ShellGlobals globals;
  return globals;
}

const MainWindowEnvironment& WindowEnvironment() { return Hooks(); }

HWND CreateMainWindow(const MainWindowEnvironment& environment) {
  // The copy comes first and the empty members are filled afterwards. show_error gets no default
  // here, and start-up failures call it without a check.
  Hooks() = environment;
  if (!Hooks().open_task_manager) Hooks().open_task_manager = RealOpenTaskManager;
  if (!Hooks().choose_export_path) Hooks().choose_export_path = RealChooseExportPath;
  if (!Hooks().tick) Hooks().tick = [] { return static_cast<std::uint64_t>(::GetTickCount64()); };
  if (!Hooks().print_in_progress) Hooks().print_in_progress = printing::GdiPrintInProgress;
  if (!Hooks().show_print_failure) {
    Hooks().show_print_failure = [](HWND owner, const std::wstring& text) {
      ::MessageBoxW(owner, text.c_str(), L"打印失败", MB_OK | MB_ICONERROR);
    };
  }
  if (!Hooks().start_print_document) {
    Hooks().start_print_document = [](HWND window, const std::wstring& url, const std::wstring& pdf_path,
                                     std::function<void(bool)> done) {
      StartPrintDocument(window, url, pdf_path, PrintMode::kExport, [window, done](bool ok, const std::wstring& failure) {
        // Any failure text is shown before done runs; an empty text means no box, even when ok is
        // false.
        if (!failure.empty()) Hooks().show_print_failure(window, failure);
        done(ok);
      });
    };
  }
  if (!Hooks().handle_preview) Hooks().handle_preview = HandlePreviewMessage;
  if (!Hooks().print_document_done) Hooks().print_document_done = OnPrintDocumentDone;
  if (!Hooks().system_print_result) Hooks().system_print_result = OnSystemPrintResultMessage;
  // Called for their side effect: both message numbers are registered before the window can
  // receive anything.
  CloseRequestMessage();
  CloseStateMessage();
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = MainWindowProc;
  window_class.hInstance = environment.instance;
  window_class.hIcon = ::LoadIconW(environment.instance, MAKEINTRESOURCEW(101));
  window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  window_class.lpszClassName = kWindowClass;
  // Registered once per process; a second start-up in the same process finds it registered.
  if (::RegisterClassExW(&window_class) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;
  return ::CreateWindowExW(0, kWindowClass, L"罗甫·启翔 | Rovu·QX", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                           1500, 950, nullptr, nullptr, environment.instance, nullptr);
}

void StartRuntimeWatch(HWND window) {
  // Set before the timer starts, since each tick compares the current time with this deadline.
  Globals().deadline = Hooks().tick() + kRuntimeStartMs;
  ::SetTimer(window, kRuntimeTimer, kRuntimeTimerPeriodMs, nullptr);
  ::ShowWindow(window, SW_SHOWMAXIMIZED);
  ::UpdateWindow(window);
}

bool OnEnvironmentCreated(HWND window, std::shared_ptr<IUnknown> environment) {
  if (!environment) {
    Hooks().show_error(window, L"需要安装 Microsoft Edge WebView2 Runtime。");
    ::DestroyWindow(window);
    return false;
  }
  Globals().environment = std::move(environment);
  return true;
}

void OnMainControllerCreated(HWND window, std::unique_ptr<WebViewHost> host) {
  ShellGlobals& globals = Globals();
  // No host means no page can be shown, so the window is destroyed; this function shows no message
  // of its own.
  if (!host) {
    ::DestroyWindow(window);
    return;
  }
  globals.mainWebView = std::move(host);
  globals.mainWebView->SetBounds(ClientRect(window));
  // Navigates at once if the timer has already found the URL; otherwise this returns and the timer
  // does it later.
  NavigateToRuntimeUrl(window);
}

WebViewEvents MainWebViewEvents(HWND window) {
  WebViewEvents events;
  // The URL is read at each navigation instead of being captured, because it may still be empty
  // when these events are built.
  events.allow_navigation = [](const std::wstring& uri) { return IsAllowedNavigation(Globals().runtimeUrl, uri); };
  events.navigation_completed = [] { DeliverPendingOpen(); };
  events.web_message = [window](const std::wstring& message, const std::wstring& source) {
    OnMainWebMessage(window, message, source);
  };
  return events;
}

void NavigateToRuntimeUrl(HWND window) {
  ShellGlobals& globals = Globals();
  // Reached from both the timer and the controller's creation. It passes once both the view and
  // the URL exist, and the flag keeps it from running twice.
  if (globals.navigated || !globals.mainWebView || globals.runtimeUrl.empty()) return;
  globals.navigated = true;
  ::KillTimer(window, kRuntimeTimer);
  // A copy, so the query additions below leave the stored URL, which navigation checks compare
  // against, unchanged.
  std::wstring url = globals.runtimeUrl;
  // The secret goes into the view's cookie store, so that no address the view keeps in its history
  // or session files holds it; a runtime without a cookie store gets the address with the secret,
  // which the server trades for the same cookie.
  if (const std::optional<RuntimeSecret> secret = TakeRuntimeSecret(url); secret && globals.mainWebView->SetCookie(secret->cookie))
    url = secret->url;
  // An address ending in "/" with a review value and a document becomes
  // "/?review=a&open=b&single=1"; one that already has a query continues with "&".
  wchar_t separator = url.find(L'?') == std::wstring::npos ? L'?' : L'&';
  const auto add = [&](const wchar_t* name, const std::wstring& value) {
    url += separator + std::wstring(name) + L"=" + value;
    separator = L'&';
  };
  if (!globals.reviewValue.empty()) {
    add(L"review", PercentEncodeUtf8(globals.reviewValue));
    globals.reviewValue.clear();
  }
  if (!globals.pendingOpen.empty()) {
    add(L"open", PercentEncodeUtf8(globals.pendingOpen.front()));
    add(L"single", L"1");
    // The first document travels in the address, so it leaves the queue here; the others follow
    // through DeliverPendingOpen.
    globals.pendingOpen.pop_front();
  }
  if (!globals.transferValue.empty()) {
    add(L"transfer", PercentEncodeUtf8(globals.transferValue));
    globals.transferValue.clear();
  }
  globals.mainWebView->Navigate(url);
}

void DeliverPendingOpen() {
  ShellGlobals& globals = Globals();
  // One script runs at a time, which keeps the documents in order and ensures that the front entry
  // is the one being answered.
  if (!globals.mainWebView || !globals.documentsReady || globals.openInFlight || globals.pendingOpen.empty()) return;
  globals.openInFlight = true;
  const bool started = globals.mainWebView->ExecuteScript(
      OpenAssociatedScript(globals.pendingOpen.front()), [](bool ok, const std::wstring& json) {
        ShellGlobals& done = Globals();
        done.openInFlight = false;
        // Unless the page answers true, the document stays at the front and is sent again at the
        // next call; nothing retries it from here.
        if (!ok || json != L"true" || done.pendingOpen.empty()) return;
        done.pendingOpen.pop_front();
        // Goes on with the next document, one per confirmed answer, until the queue is empty.
        DeliverPendingOpen();
      });
  // Without a running script the flag has to be cleared here; left set, it would block each later
  // delivery.
  if (!started) globals.openInFlight = false;
}

void FinishCloseRequest(HWND window, const std::wstring& choice) {
  ShellGlobals& globals = Globals();
  // The timer, the script result and the page's message can all try to finish the same request;
  // the first one wins.
  if (!globals.closing) return;
  globals.closing = false;
  ::KillTimer(window, kCloseAnswerTimer);
  const bool closes = choice == L"save" || choice == L"discard";
  // When an update handoff is ready, the window goes only if the choice closes and the commit
  // succeeds; otherwise the handoff is cancelled and the window stays.
  if (globals.updater && globals.updater->IsHandoffReady()) {
    if (closes && globals.updater->CommitHandoff()) {
      ::DestroyWindow(window);
    } else {
      globals.updater->CancelHandoff();
    }
    return;
  }
  if (globals.setupClose && !closes) {
    // Kept for the setup program's state query, which then gets 2. Clearing setupClose stops a
    // later refusal of an ordinary close from counting as an answer to setup.
    globals.closeRefused = true;
    globals.setupClose = false;
  }
  if (closes) ::DestroyWindow(window);
}

void OpenTaskManager(HWND window) {
  if (Hooks().open_task_manager()) return;
  ::MessageBoxW(window, L"无法打开 Windows 任务管理器。", L"任务管理器", MB_OK | MB_ICONINFORMATION);
}

void DiscardQueuedPageJson() {
  MSG message;
  // Each queued message owns a heap string that would leak if the message were dropped unread. The
  // null window takes those of all this thread's windows.
  while (::PeekMessageW(&message, nullptr, WM_POST_PAGE_JSON, WM_POST_PAGE_JSON, PM_REMOVE)) {
    delete reinterpret_cast<std::wstring*>(message.lParam);
  }
}

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  ShellGlobals& globals = Globals();
  // The test against 0 matters when registration failed: 0 is WM_NULL, which would otherwise be
  // taken for a close request.
  if (message == CloseRequestMessage() && message != 0) {
    globals.setupClose = true;
    globals.closeRefused = false;
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    // Answers the sender at once, while the close itself runs later from the posted message; its
    // outcome is read through the state message.
    return 1;
  }
  // 2 means the last setup request was refused; 1 covers everything else, including a request
  // still undecided.
  if (message == CloseStateMessage() && message != 0) return globals.closeRefused ? 2 : 1;
  switch (message) {
    case WM_PREVIEW_REQUEST: {
      // Takes ownership of the posted vector, so it is freed even if no handler is set.
      std::unique_ptr<std::vector<std::wstring>> fields(reinterpret_cast<std::vector<std::wstring>*>(lparam));
      if (fields && Hooks().handle_preview) Hooks().handle_preview(window, *fields);
      return 0;
    }
    case WM_PRINT_DOCUMENT_DONE:
      if (Hooks().print_document_done) Hooks().print_document_done(window, lparam);
      return 0;
    case WM_SYSTEM_PRINT_RESULT:
      if (Hooks().system_print_result) Hooks().system_print_result(window, lparam);
      return 0;
    case WM_POST_PAGE_JSON:
      OnPostPageJson(window, reinterpret_cast<std::wstring*>(lparam));
      return 0;
    case WM_COPYDATA:
      return OnCopyData(window, reinterpret_cast<const COPYDATASTRUCT*>(lparam));
    case WM_TIMER:
      if (wparam == kCloseAnswerTimer) {
        ::KillTimer(window, kCloseAnswerTimer);
        // The page did not answer in time, so the request is cancelled and the window stays usable
        // for another try.
        FinishCloseRequest(window, L"cancel");
        return 0;
      }
      if (wparam != kRuntimeTimer) break;
      OnRuntimeTimer(window);
      return 0;
    case WM_SIZE:
      if (!globals.mainWebView) break;
      globals.mainWebView->SetBounds(ClientRect(window));
      return 0;
    case WM_DPICHANGED: {
      // Windows supplies a rectangle already scaled for the new DPI; applying it keeps the
      // window's apparent size.
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_CLOSE:
      OnClose(window);
      // Does not fall through to DefWindowProcW, which would destroy the window before the page
      // has answered.
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace rovuqx::shell
